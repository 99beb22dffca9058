# The live space cache and "navo sync --live" against the hub stand-in: the real navo
# program on app folders that share a vault. Slow and multi-process: label e2e.
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_live_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_live_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../sync_cmd_e2e
  ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../publish)
add_dependencies(agent_live_e2e navo)

# Its benchmark (`make bench`): "navo sync --live" applying a fetched revision.
add_bench(bench-agent-live SOURCES ${CMAKE_SOURCE_DIR}/client/bench/bench_live.cpp LIBS navo_agent)
if(TARGET bench-agent-live)
  target_include_directories(bench-agent-live PRIVATE ${CMAKE_SOURCE_DIR}/client/tests)
  target_compile_definitions(bench-agent-live PRIVATE NAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NAVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench-agent-live navo)
endif()
