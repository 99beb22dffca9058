# "navo start", "navo exit" and "navo run" through the real program against the hub
# stand-ins, with stand-ins for the application's program. Slow and multi-process: label e2e.
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_app_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_app_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../sync_cmd_e2e
  ${CMAKE_CURRENT_LIST_DIR}/../publish ${CMAKE_CURRENT_LIST_DIR}/../relay_e2e)
add_dependencies(agent_app_e2e navo navo-fakeapp)
