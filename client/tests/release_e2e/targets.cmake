# End-to-end release tests: the real navo program against the hub stand-in, also under the
# fault-injection library. Slow, so not run under the sanitizers.
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_release_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_release_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_release_e2e navo navo_faultinject)
add_unit_test(agent_apply_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/apply_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_apply_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_apply_e2e navo navo_faultinject)
