# Benchmark of building the engine from the real lists of webext-ublock-origin-chromium.
add_bench(bench-sievra-engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_engine.cpp LIBS sievra)
add_fuzz_target(fuzz-sievra-engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_engine.cpp
  ${CMAKE_SOURCE_DIR}/library/tests/fuzz/small_quarantine.cpp LIBS sievra)
