# bench-upload: the first "navo sync" and a "navo publish" of 1 GiB of mixed content (text,
# already-compressed media, random bytes) to the hub stand-in, beside sha256sum and gzip -6
# of the same files (bench/upload/bench-upload.sh).
if(NAVO_BENCH AND NOT NAVO_FUZZ AND NOT NAVO_SANITIZE)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench-upload
       CONTENT "#!/bin/sh\nexec ${CMAKE_CURRENT_LIST_DIR}/bench-upload.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
