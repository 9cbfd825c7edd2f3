# One fuzz target run once over its seeds and over the inputs that once failed, without
# fuzzing: the replay ctest runs. Folders are looked up when the test runs, so a newly kept
# input counts without a new configure. Inputs are replayed whole (no length limit).
#   cmake -DBIN=<fuzzer> -DNAME=<target> -DSRC=<fuzz folder> -P replay.cmake
set(dirs ${SRC}/corpus/${NAME})
if(IS_DIRECTORY ${SRC}/regress/${NAME})
  list(APPEND dirs ${SRC}/regress/${NAME})
endif()
execute_process(COMMAND ${BIN} -runs=0 -timeout=10 ${dirs} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz_${NAME}: replay failed (${rc})")
endif()
