# Benchmark of the engine on hostile input: huge and odd URLs and hosts, huge rules and
# many expression rules.
add_bench(bench-sievra-hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_hostile.cpp LIBS sievra)
