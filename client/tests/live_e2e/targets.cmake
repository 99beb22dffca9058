# The live space cache and "navo sync --live" against the hub stand-in: the real navo
# program on app folders that share a vault. Slow and multi-process: label e2e.
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_live_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_live_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../sync_cmd_e2e
  ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../publish)
add_dependencies(agent_live_e2e navo)
