add_bench(bench-std-json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp LIBS navo_std)
