# End-to-end tests of what comes from outside the agent (hub answers and refusal texts, the
# state folder, --dir): the real navo program against the hub stand-in. Not run under ASan.
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_outside_input_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/outside_input_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_outside_input_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../release_e2e
                           ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_outside_input_e2e navo navo_faultinject)
