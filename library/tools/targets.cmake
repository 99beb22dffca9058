# sievra-listcount FILE...: how the lines of filter lists parse.
if(NOT NAVO_FUZZ)
  add_executable(sievra-listcount ${CMAKE_CURRENT_LIST_DIR}/sievra_listcount.cpp)
  target_link_libraries(sievra-listcount PRIVATE sievra)
endif()
