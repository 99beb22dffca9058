# Fuzzing and benchmarking of request parsing.
add_fuzz_target(fuzz-request SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_request.cpp LIBS sievra)
add_bench(bench-sievra-request SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_request.cpp LIBS sievra)
