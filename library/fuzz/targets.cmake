add_fuzz_target(fuzz-parse-filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_parse_filter.cpp LIBS sievra)
add_fuzz_target(fuzz-cosmetic-filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cosmetic_filter.cpp LIBS sievra)
