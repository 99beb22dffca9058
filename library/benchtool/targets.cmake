# sievra-bench --lists FILE... --requests FILE.jsonl [--out DECISIONS.jsonl] [--slow-us N]: network
# checks of a request corpus, timed, with a JSON summary in the peers' harness form.
# sievra-bench --lists FILE... --hosts FILE.jsonl [--resources FILE] [--out DECISIONS.jsonl]: the
# per-page cosmetic answer of a hosts corpus, timed the same way.
if(NOT NAVO_FUZZ)
  add_executable(sievra-bench ${CMAKE_CURRENT_LIST_DIR}/sievra_bench.cpp)
  target_link_libraries(sievra-bench PRIVATE sievra)
endif()
