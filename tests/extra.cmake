# Hygiene tests beside the suites: the library stays quiet on stdout and stderr. Test programs
# run through the build's emulator when there is one (an arm64 build on x86_64).
string(REPLACE ";" " " TOVLS_RUNNER "${CMAKE_CROSSCOMPILING_EMULATOR}")

# One quiet check: the program of target PROG runs through quiet_check.cmake with the settings
# given after DEFINES (-DEXPECT=..., -DGTEST=1, -DARGS=...), under LABEL and, when given, TIMEOUT.
function(tovls_quiet_test name)
  cmake_parse_arguments(PARSE_ARGV 1 q "" "PROG;LABEL;TIMEOUT" "DEFINES")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:${q_PROG}> "-DEMU=${TOVLS_RUNNER}" ${q_DEFINES}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/quiet_check.cmake)
  set(props LABELS ${q_LABEL})
  if(q_TIMEOUT)
    list(APPEND props TIMEOUT ${q_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
endfunction()

tovls_quiet_test(quiet_capi PROG tovls_capi LABEL "unit"
  DEFINES "-DEXPECT=capi: all checks passed")

# The suites again, in one process each and with GoogleTest's brief output, so that a word from
# the library on any path they drive (allocation failures included) shows. Left out: the tests
# that only wait (the idle limit, the send time-out), the 100000-entry folder, the one that runs
# curl, and those that change settings other tests in the same process rely on.
if(TARGET tovls_unit)
  tovls_quiet_test(quiet_unit PROG tovls_unit LABEL "unit" TIMEOUT 120
    DEFINES -DGTEST=1 "-DARGS=--gtest_brief=1 --gtest_filter=-DirRead.HundredThousandEntryCap")
endif()
if(TARGET tovls_http)
  tovls_quiet_test(quiet_http PROG tovls_http LABEL "http" TIMEOUT 120
    DEFINES -DGTEST=1
      "-DARGS=--gtest_brief=1 --gtest_filter=Files.*:Ranges.*:Listing.*:Dispatch.*:Stop.*:ExactBytes.*:Respond.*")
endif()
