# Programs that tests start: navo-child-report tells what a started program received.
if(NAVO_FUZZ)
  return()
endif()
add_executable(navo-child-report ${CMAKE_CURRENT_LIST_DIR}/child_report.cpp)
set_target_properties(navo-child-report PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET agent_process_test)
  add_dependencies(agent_process_test navo-child-report)
endif()
