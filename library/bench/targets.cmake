add_bench(bench-sievra-parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/sievra_parse_bench.cpp LIBS sievra)
