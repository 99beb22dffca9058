# Failure-path testing: the fault-injection library (build/lib/libnavo_faultinject.so), a
# probe program that runs one base operation under it, and the tests that use both.
if(NAVO_FUZZ)
  return()
endif()
# Preloaded ahead of everything, so it carries no sanitizer of its own.
add_library(navo_faultinject SHARED ${CMAKE_CURRENT_LIST_DIR}/faultinject.cpp)
target_compile_options(navo_faultinject PRIVATE -fno-sanitize=all)
target_link_options(navo_faultinject PRIVATE -fno-sanitize=all)
target_link_libraries(navo_faultinject PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)

add_executable(navo-fault-probe ${CMAKE_CURRENT_LIST_DIR}/fault_probe.cpp)
target_link_libraries(navo-fault-probe PRIVATE navo_agent)
set_target_properties(navo-fault-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_unit_test(agent_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_test.cpp LIBS navo_agent)
target_include_directories(agent_fault_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..)
add_dependencies(agent_fault_test navo_faultinject navo-fault-probe)
