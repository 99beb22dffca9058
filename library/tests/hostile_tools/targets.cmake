# Benchmark of the engine on hostile input: huge and odd URLs and hosts, huge rules and
# many expression rules.
add_bench(bench-sievra-hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_hostile.cpp LIBS sievra)

# bench-jov-sievra-hostile: the hostile hosts alone through sv_check and sv_host_script,
# for profilers.
if(TARGET jov_sievra)
  add_bench(bench-jov-sievra-hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_calls.cpp LIBS jov_sievra)
  if(TARGET bench-jov-sievra-hostile)
    target_include_directories(bench-jov-sievra-hostile PRIVATE ${CMAKE_SOURCE_DIR}/library/jov_sievra)
    target_compile_definitions(bench-jov-sievra-hostile PRIVATE SIEVRA_BUILD_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(bench-jov-sievra-hostile PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endif()
endif()
