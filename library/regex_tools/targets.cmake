# sievra-regexlit: how many stored rule expressions get a required literal run, and a
# check of the runs against a request corpus.
if(NOT NAVO_FUZZ)
  add_executable(sievra-regexlit ${CMAKE_CURRENT_LIST_DIR}/sievra_regexlit.cpp)
  target_link_libraries(sievra-regexlit PRIVATE sievra)
endif()
# Cost of the required-literal scan over the packaged lists' rule expressions.
add_bench(bench-sievra-regex-literals SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_regex_literals.cpp LIBS sievra)
add_fuzz_target(fuzz-regex-literals SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regex_literals.cpp LIBS sievra)
