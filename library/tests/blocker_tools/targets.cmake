add_fuzz_target(fuzz-blocker SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_blocker.cpp LIBS sievra)
