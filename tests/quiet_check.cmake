# The library prints nothing: runs a test program that drives it and fails when anything but the
# program's own words reaches stdout or stderr.
#   PROG    the program; ARGS its arguments, separated by spaces
#   EMU     the command that runs it (an emulator for a cross build), separated by spaces; or empty
#   EXPECT  the whole of stdout, less its final newline (plain programs), or
#   GTEST   1 for a GoogleTest binary run with --gtest_brief=1: then stdout may hold only the
#           closing summary lines, the banner of gtest_main and the reasons of skipped tests
# stderr must be empty in both cases.
separate_arguments(emu UNIX_COMMAND "${EMU}")
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${emu} ${PROG} ${args}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROG} failed (${rc}):\n${out}${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "${PROG} wrote to stderr:\n${err}")
endif()
if(GTEST)
  string(REPLACE "\n" ";" lines "${out}")
  set(skip_reason OFF)  # a skipped test's file:line "Skipped" line is followed by its reason
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^\\[(==========|  PASSED  |  SKIPPED |----------)\\] "
       OR line MATCHES "^Running main\\(\\) from ")
      set(skip_reason OFF)
    elseif(line MATCHES ": Skipped$")
      set(skip_reason ON)
    elseif(NOT skip_reason)
      message(FATAL_ERROR "${PROG} printed a line of its own: '${line}'\n${out}")
    endif()
  endforeach()
  if(NOT out MATCHES "\\[  PASSED  \\] [1-9][0-9]* tests?\\.")
    message(FATAL_ERROR "${PROG} passed no test: is the filter stale?\n${out}")
  endif()
elseif(NOT out STREQUAL "${EXPECT}\n")
  message(FATAL_ERROR "${PROG} printed more than '${EXPECT}':\n${out}")
endif()
message(STATUS "quiet: ${PROG}")
