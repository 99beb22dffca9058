# The page scripts in headless Chromium: a driver prints the scripts an engine makes from
# a small list, and browser_test.mjs serves them to pages under real host names.
if(NOT NAVO_FUZZ)
  add_executable(page-scripts-driver ${CMAKE_CURRENT_LIST_DIR}/page_scripts_driver.cpp)
  target_link_libraries(page-scripts-driver PRIVATE sievra)
  set_target_properties(page-scripts-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  find_program(NODE node REQUIRED)
  add_test(NAME sievra_page_scripts_browser_e2e
    COMMAND ${NODE} ${CMAKE_CURRENT_LIST_DIR}/browser_test.mjs
      $<TARGET_FILE:page-scripts-driver>
      ${CMAKE_CURRENT_LIST_DIR}/rules.txt ${CMAKE_CURRENT_LIST_DIR}/resources.json)
  set_tests_properties(sievra_page_scripts_browser_e2e PROPERTIES LABELS e2e
    SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()

# The generic and host scripts on the eight packaged lists, timed (make bench).
add_bench(bench-page-scripts SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_page_scripts.cpp LIBS sievra)
