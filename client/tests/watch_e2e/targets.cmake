# "navo watch" through the real program against the hub stand-in: the release loop with its
# pauses shortened, and the live threads between two fake applications. Multi-process and
# slow: label e2e.
if(NAVO_FUZZ)
  return()
endif()
add_unit_test(agent_watch_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_watch_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../release_e2e
  ${CMAKE_CURRENT_LIST_DIR}/../relay_e2e ${CMAKE_CURRENT_LIST_DIR}/../faultinject)
add_dependencies(agent_watch_e2e navo)
add_unit_test(agent_live_threads_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_threads_e2e.cpp LIBS navo_agent LABELS e2e)
target_include_directories(agent_live_threads_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../sync_cmd_e2e
  ${CMAKE_CURRENT_LIST_DIR}/../publish ${CMAKE_CURRENT_LIST_DIR}/../relay_e2e)
add_dependencies(agent_live_threads_e2e navo navo-fakeapp)
if(NAVO_TSAN)
  # Everything runs several times slower under the sanitizer: a longer second for watch's
  # timers, which the test's own pauses follow.
  set_property(TEST agent_live_threads_e2e APPEND PROPERTY ENVIRONMENT "NAVO_TEST_WATCH_SECOND_MS=50")
endif()
