# bench-sync-noop: a whole "navo sync" of a space of 100,000 files where nothing changed,
# beside rsync -a and unison on the same folder with both sides up to date.
add_bench(bench-sync-noop SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sync_noop.cpp LIBS navo_agent GTest::gtest)
if(TARGET bench-sync-noop)
  target_include_directories(bench-sync-noop PRIVATE ${CMAKE_SOURCE_DIR}/client/tests
    ${CMAKE_SOURCE_DIR}/client/tests/publish ${CMAKE_SOURCE_DIR}/client/bench)
  target_compile_definitions(bench-sync-noop PRIVATE NAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NAVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench-sync-noop navo)
endif()
