# Fuzzing of the agent's parsers of outside input.
add_fuzz_target(fuzz-agent-crypto-http SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_crypto_http.cpp
                LIBS navo_agent)
