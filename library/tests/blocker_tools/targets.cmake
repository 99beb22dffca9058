add_fuzz_target(fuzz-blocker SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_blocker.cpp
  ${CMAKE_SOURCE_DIR}/library/tests/fuzz/small_quarantine.cpp LIBS sievra)
