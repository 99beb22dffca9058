# Fuzzing of the redirect module's map reading and of the lists index reader.
add_fuzz_target(fuzz-redirect-mapping SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_redirect_mapping.cpp LIBS sievra)
add_fuzz_target(fuzz-list-index SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_list_index.cpp LIBS sievra)
# The C exports' reading of their text arguments, against strlen and the UTF-8 check.
add_fuzz_target(fuzz-text-args SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_text_args.cpp
  ${CMAKE_SOURCE_DIR}/library/jov_sievra/text_args.cpp LIBS sievra)
if(TARGET fuzz-text-args)
  target_include_directories(fuzz-text-args PRIVATE ${CMAKE_SOURCE_DIR}/library/jov_sievra)
endif()
# The load of a resource directory through the C exports, and the handle it gives; the
# library's sources are compiled in, as the fuzz build makes no shared library.
file(GLOB FUZZ_JOV_SIEVRA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/library/jov_sievra/*.cpp)
add_fuzz_target(fuzz-resource-dir SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_resource_dir.cpp
  ${FUZZ_JOV_SIEVRA_SOURCES} ${CMAKE_SOURCE_DIR}/library/tests/fuzz/small_quarantine.cpp LIBS sievra)
if(TARGET fuzz-resource-dir)
  target_include_directories(fuzz-resource-dir PRIVATE ${CMAKE_SOURCE_DIR}/library/jov_sievra)
endif()

# The C interface tested as a host uses it: through build/lib/libjov_sievra.so, on small
# fixture directories and on the resource directory that tools/sievra-update.mjs makes
# (made once per test run by the fixture test sievra_test_data, with the peers' request
# corpus).
if(TARGET jov_sievra)
  set(SIEVRA_PEERS_HARNESS /work/shared/bench/peers CACHE PATH
      "The peers' benchmark harness, whose gen-requests.mjs makes the request corpus")
  set(SIEVRA_TEST_RESOURCES ${CMAKE_BINARY_DIR}/sievra-resources)
  set(SIEVRA_TEST_REQUESTS ${CMAKE_BINARY_DIR}/sievra-requests.jsonl)
  set(SIEVRA_TEST_ENV "SIEVRA_RESOURCES=${SIEVRA_TEST_RESOURCES}"
      "SIEVRA_REQUESTS=${SIEVRA_TEST_REQUESTS}" "SIEVRA_LIB=$<TARGET_FILE:jov_sievra>")

  add_test(NAME sievra_test_data
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make-test-data.sh ${CMAKE_SOURCE_DIR}
            ${SIEVRA_TEST_RESOURCES} ${SIEVRA_TEST_REQUESTS} ${SIEVRA_PEERS_HARNESS})
  set_tests_properties(sievra_test_data PROPERTIES FIXTURES_SETUP sievra_data LABELS unit)

  # name, sources, then whether it reads the generated data
  function(add_host_test name)
    cmake_parse_arguments(H "" "" "SOURCES;LIBS" ${ARGN})
    add_unit_test(${name} SOURCES ${H_SOURCES} LIBS jov_sievra ${H_LIBS})
    if(TARGET ${name})
      target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR} ${CMAKE_SOURCE_DIR}/library)
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${SIEVRA_TEST_ENV})
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED sievra_data)
    endif()
  endfunction()

  add_host_test(jov_sievra_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp)
endif()

# The host in C: C11, compiled as C, run on the fixture it writes and on the real
# directory; under valgrind as well when valgrind is there (label e2e: it is slow), as a
# leak check only: RE2 reads memory it never wrote on purpose (its sparse sets).
if(TARGET jov_sievra AND NOT NAVO_FUZZ)
  add_executable(jov_sievra_c_host ${CMAKE_CURRENT_LIST_DIR}/c_host.c)
  set_target_properties(jov_sievra_c_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(jov_sievra_c_host PRIVATE ${CMAKE_SOURCE_DIR}/library/jov_sievra)
  target_link_libraries(jov_sievra_c_host PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(jov_sievra_c_host jov_sievra)
  add_test(NAME jov_sievra_c_host
    COMMAND jov_sievra_c_host $<TARGET_FILE:jov_sievra> ${SIEVRA_TEST_RESOURCES})
  set_tests_properties(jov_sievra_c_host PROPERTIES LABELS unit FIXTURES_REQUIRED sievra_data)
  find_program(VALGRIND valgrind)
  if(VALGRIND AND NOT NAVO_SANITIZE)
    add_test(NAME jov_sievra_c_host_valgrind
      COMMAND ${VALGRIND} --quiet --error-exitcode=3 --leak-check=full --undef-value-errors=no
              --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
              $<TARGET_FILE:jov_sievra_c_host> $<TARGET_FILE:jov_sievra>)
    set_tests_properties(jov_sievra_c_host_valgrind PROPERTIES LABELS e2e)
  endif()
endif()

if(TARGET jov_sievra AND NOT NAVO_FUZZ)
  add_host_test(jov_sievra_nothrow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nothrow_test.cpp)
endif()

if(TARGET jov_sievra AND NOT NAVO_FUZZ)
  add_host_test(jov_sievra_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp)
  # A quarter of the corpus per thread keeps the eight threads short on a shared machine.
  set(SIEVRA_THREAD_REQUESTS 50000 CACHE STRING "Corpus requests each thread of the threads test checks")
  if(TARGET jov_sievra_threads_test)
    set_property(TEST jov_sievra_threads_test APPEND PROPERTY ENVIRONMENT
      SIEVRA_THREAD_REQUESTS=${SIEVRA_THREAD_REQUESTS})
  endif()
  # The engine's own check beside the library's: the load is compiled in once more.
  add_host_test(jov_sievra_agreement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/agreement_test.cpp
    ${CMAKE_SOURCE_DIR}/library/jov_sievra/resource_dir.cpp LIBS sievra)
endif()

# bench-jov-sievra: sv_create and sv_check figures on the generated directory.
if(TARGET jov_sievra)
  add_bench(bench-jov-sievra SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_jov_sievra.cpp
    ${CMAKE_SOURCE_DIR}/library/jov_sievra/resource_dir.cpp LIBS jov_sievra sievra)
  if(TARGET bench-jov-sievra)
    target_include_directories(bench-jov-sievra PRIVATE ${CMAKE_SOURCE_DIR}/library
      ${CMAKE_SOURCE_DIR}/library/jov_sievra)
    target_compile_definitions(bench-jov-sievra PRIVATE SIEVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      SIEVRA_BUILD_DIR="${CMAKE_BINARY_DIR}" SIEVRA_PEERS_HARNESS="${SIEVRA_PEERS_HARNESS}")
    set_target_properties(bench-jov-sievra PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endif()
endif()

# sievra-demo-host: the host program of the demo (scripts/demo.d/30-host.sh).
if(TARGET jov_sievra AND NOT NAVO_SANITIZE)
  add_executable(sievra-demo-host ${CMAKE_CURRENT_LIST_DIR}/demo_host.c)
  set_target_properties(sievra-demo-host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_link_libraries(sievra-demo-host PRIVATE jov_sievra)
endif()

# The shared library exports the seven functions of jov_sievra.h and nothing else.
if(TARGET jov_sievra AND NOT NAVO_SANITIZE)
  add_test(NAME jov_sievra_exports
    COMMAND sh -c "got=$(nm -D --defined-only \"$1\" | awk '{print $3}' | sort | tr '\\n' ' ')
      want='sv_check sv_create sv_destroy sv_free sv_generic_script sv_host_script sv_site '
      [ \"$got\" = \"$want\" ] || { echo \"exported: $got\"; exit 1; }" _ $<TARGET_FILE:jov_sievra>)
  set_tests_properties(jov_sievra_exports PROPERTIES LABELS unit)
endif()
