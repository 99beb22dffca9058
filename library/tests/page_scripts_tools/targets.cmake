# The page scripts in headless Chromium, as the application gets them: a host program
# loads a resource directory with a small list through libjov_sievra's exports and
# prints the scripts, and browser_test.mjs serves them to pages under real host names.
# The directory's resources come from the one the sievra_data fixture makes.
if(TARGET jov_sievra AND NOT NAVO_FUZZ)
  add_executable(page-scripts-host ${CMAKE_CURRENT_LIST_DIR}/page_scripts_host.c)
  set_target_properties(page-scripts-host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(page-scripts-host PRIVATE jov_sievra)
  find_program(NODE node REQUIRED)
  add_test(NAME sievra_page_scripts_browser_e2e
    COMMAND ${NODE} ${CMAKE_CURRENT_LIST_DIR}/browser_test.mjs
      $<TARGET_FILE:page-scripts-host> ${CMAKE_CURRENT_LIST_DIR}/rules.txt)
  set_tests_properties(sievra_page_scripts_browser_e2e PROPERTIES LABELS e2e
    SKIP_RETURN_CODE 77 TIMEOUT 300 FIXTURES_REQUIRED sievra_data
    ENVIRONMENT "SIEVRA_RESOURCES=${CMAKE_BINARY_DIR}/sievra-resources")
endif()

# The two script exports on the eight packaged lists, timed (make bench).
if(TARGET jov_sievra)
  add_bench(bench-page-scripts SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_page_scripts.cpp LIBS jov_sievra)
  if(TARGET bench-page-scripts)
    target_include_directories(bench-page-scripts SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
  endif()
endif()

# Fuzzing of js_string, css_rules and host_script.
add_fuzz_target(fuzz-page-scripts SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_page_scripts.cpp LIBS sievra)
