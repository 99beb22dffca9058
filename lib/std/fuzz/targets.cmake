add_fuzz_target(fuzz-std-charconv SOURCES ${CMAKE_CURRENT_LIST_DIR}/charconv_fuzz.cpp LIBS navo_std)
add_fuzz_target(fuzz-std-utf8 SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_fuzz.cpp LIBS navo_std)
add_fuzz_target(fuzz-json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp LIBS navo_std)
