# End-to-end tests of "relay", "send" and "clients": the real navo program against the hub
# stand-in. Multi-process, so they carry the label e2e (not run under ASan).
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_relay_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_relay_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..)
add_dependencies(agent_relay_e2e navo)
