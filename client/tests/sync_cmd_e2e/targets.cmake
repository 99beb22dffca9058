# End-to-end tests of "navo sync": the real navo program on app folders that share a vault,
# against the hub stand-in. Slow and multi-process, so they carry the label e2e.
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_sync_cmd_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_cmd_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_sync_cmd_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..
  ${CMAKE_CURRENT_LIST_DIR}/../publish ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_sync_cmd_e2e navo navo_faultinject)
add_unit_test(agent_hostile_blobs_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_blobs_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_hostile_blobs_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..
  ${CMAKE_CURRENT_LIST_DIR}/../publish)
add_dependencies(agent_hostile_blobs_e2e navo)

add_unit_test(agent_pull_outcomes_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/pull_outcomes_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_pull_outcomes_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..
  ${CMAKE_CURRENT_LIST_DIR}/../publish ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_pull_outcomes_e2e navo navo_faultinject)

add_unit_test(agent_pull_keep_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/keep_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_pull_keep_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..
  ${CMAKE_CURRENT_LIST_DIR}/../publish ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_pull_keep_e2e navo navo_faultinject)

add_unit_test(agent_push_limits_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/push_limits_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_push_limits_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..
  ${CMAKE_CURRENT_LIST_DIR}/../publish)
add_dependencies(agent_push_limits_e2e navo)
