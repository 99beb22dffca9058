# Fuzzing of the agent's parsers of outside input (make fuzz).
add_fuzz_target(fuzz-agent-crypto-http SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_crypto_http.cpp
                LIBS navo_agent)
# The config and state targets compile the TOML reader itself, so that the sanitizers see
# inside it, and stop at the first report of undefined behaviour.
add_fuzz_target(fuzz-config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
                ${CMAKE_CURRENT_LIST_DIR}/toml_reader.cpp LIBS navo_agent)
add_fuzz_target(fuzz-state SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_fuzz.cpp
                ${CMAKE_CURRENT_LIST_DIR}/toml_reader.cpp LIBS navo_agent)
foreach(t fuzz-config fuzz-state)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -fno-sanitize-recover=all)
  endif()
endforeach()
add_fuzz_target(fuzz-pack SOURCES ${CMAKE_CURRENT_LIST_DIR}/pack_fuzz.cpp LIBS navo_agent)
add_fuzz_target(fuzz-sync-tree SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_tree_fuzz.cpp LIBS navo_agent)
add_fuzz_target(fuzz-sync-blob SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_blob_fuzz.cpp LIBS navo_agent)
add_fuzz_target(fuzz-merge SOURCES ${CMAKE_CURRENT_LIST_DIR}/merge_fuzz.cpp LIBS navo_agent)
# These check against reference code the tests share, or use their temporary folder.
foreach(t fuzz-merge fuzz-state fuzz-config)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
endforeach()
add_fuzz_target(fuzz-relay SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_fuzz.cpp LIBS navo_agent)
add_fuzz_target(fuzz-pull-record SOURCES ${CMAKE_CURRENT_LIST_DIR}/pull_record_fuzz.cpp LIBS navo_agent)
# Readers of hub answers, of the agent's own files and of the release manifest, of paths and
# patterns, and of the command line; each keeps its data in memory.
add_fuzz_target(fuzz-hub-answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_answers_fuzz.cpp LIBS navo_agent)
add_fuzz_target(fuzz-agent-files SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_files_fuzz.cpp LIBS navo_agent)
add_fuzz_target(fuzz-paths SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_fuzz.cpp LIBS navo_agent)
add_fuzz_target(fuzz-command-line SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_fuzz.cpp LIBS navo_agent)
