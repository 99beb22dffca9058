# Benchmarks of the engine's building blocks: hashes, flat container look-ups, domains.
add_bench(bench-sievra-base SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_base.cpp LIBS sievra)
add_fuzz_target(fuzz-sievra-base SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_base.cpp LIBS sievra)
