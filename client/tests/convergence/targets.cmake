# Convergence of space sync: three copies of one vault driven by random steps and killed
# syncs, with the real navo program and the hub stand-in (label e2e, not run under ASan).
# NAVO_SYNC_SEEDS picks how many seeds one run drives (make sync-soak: many).
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_convergence_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/convergence_e2e.cpp
  LIBS navo_agent LABELS e2e)
target_include_directories(agent_convergence_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..
  ${CMAKE_CURRENT_LIST_DIR}/../publish ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_convergence_e2e navo navo_faultinject)
