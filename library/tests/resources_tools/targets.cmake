# Fuzzing of scriptlet argument splitting with template filling, and of the reader of
# resource record files.
add_fuzz_target(fuzz-scriptlets SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_scriptlets.cpp LIBS sievra)
add_fuzz_target(fuzz-resource-reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_resource_reader.cpp LIBS sievra)
# Benchmark of a page's scriptlet JavaScript.
add_bench(bench-sievra-scriptlets SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_scriptlets.cpp LIBS sievra)
