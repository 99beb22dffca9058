# bench-push: the first "navo sync --push" of a 2,000-file, 1 GiB space to the hub stand-in,
# beside sha256sum and gzip -6 of the same files, and the peak memory of a push of one 2 GiB
# file (bench/push/bench-push.sh).
if(NAVO_BENCH AND NOT NAVO_FUZZ AND NOT NAVO_SANITIZE)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench-push
       CONTENT "#!/bin/sh\nexec ${CMAKE_CURRENT_LIST_DIR}/bench-push.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
