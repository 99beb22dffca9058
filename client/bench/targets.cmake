# Benchmarks of the agent's cryptography and HTTPS transfers, each run beside the openssl or
# curl command that does the same work.
add_bench(bench-agent-crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_crypto.cpp LIBS navo_agent)
add_bench(bench-agent-http SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_http.cpp LIBS navo_agent)
if(TARGET bench-agent-http)
  target_include_directories(bench-agent-http PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(bench-agent-http PRIVATE NAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
add_bench(bench-agent-release SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_release.cpp LIBS navo_agent)
if(TARGET bench-agent-release)
  target_include_directories(bench-agent-release PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(bench-agent-release PRIVATE NAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NAVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
add_bench(bench-agent-merge SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_merge.cpp LIBS navo_agent)
