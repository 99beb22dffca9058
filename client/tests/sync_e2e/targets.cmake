# End-to-end tests of space sync against the hub stand-in. Slow and multi-process, so they
# carry the label e2e (not run under ASan).
if(NAVO_FUZZ)
  return()
endif()
foreach(name transfer pull)
  add_unit_test(agent_${name}_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_e2e.cpp LIBS navo_agent LABELS e2e)
  target_include_directories(agent_${name}_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..
    ${CMAKE_CURRENT_LIST_DIR}/../publish)
  add_dependencies(agent_${name}_e2e navo)
endforeach()
