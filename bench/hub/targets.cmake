# bench-hub: throughput and memory of the hub stand-in (node hub/bench/transfer.mjs).
if(NAVO_BENCH AND NOT NAVO_FUZZ AND NOT NAVO_SANITIZE)
  find_program(NODE node REQUIRED)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench-hub
       CONTENT "#!/bin/sh\nexec ${NODE} ${CMAKE_SOURCE_DIR}/hub/bench/transfer.mjs \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
