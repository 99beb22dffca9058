# bench-start-exit: whole-process times of "navo start" and "navo exit" on an app folder with
# three spaces of 10,000 files in all against the hub stand-in on loopback, and of "navo start"
# on a folder with nothing to do (bench/startexit/bench-start-exit.sh).
if(NAVO_BENCH AND NOT NAVO_FUZZ AND NOT NAVO_SANITIZE)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench-start-exit
       CONTENT "#!/bin/sh\nexec ${CMAKE_CURRENT_LIST_DIR}/bench-start-exit.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
