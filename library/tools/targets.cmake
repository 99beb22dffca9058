# sievra-listcount FILE...: how the lines of filter lists parse.
if(NOT NAVO_FUZZ)
  add_executable(sievra-listcount ${CMAKE_CURRENT_LIST_DIR}/sievra_listcount.cpp)
  target_link_libraries(sievra-listcount PRIVATE sievra)
endif()

# sievra-store [--debug] OUT FILE...: the rule store built from filter lists, written as is.
if(NOT NAVO_FUZZ)
  add_executable(sievra-store ${CMAKE_CURRENT_LIST_DIR}/sievra_store.cpp)
  target_link_libraries(sievra-store PRIVATE sievra)
endif()
