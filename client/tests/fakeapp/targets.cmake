# navo-fakeapp plays the host application in end-to-end tests of start, exit, watch and
# sync --live (it is copied into an app folder as its configured program).
if(NAVO_FUZZ)
  return()
endif()
add_executable(navo-fakeapp ${CMAKE_CURRENT_LIST_DIR}/fakeapp.cpp)
target_link_libraries(navo-fakeapp PRIVATE Threads::Threads)
set_target_properties(navo-fakeapp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
