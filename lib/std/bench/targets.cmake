add_bench(bench-std-charconv SOURCES ${CMAKE_CURRENT_LIST_DIR}/charconv_bench.cpp LIBS navo_std)
