# Hygiene tests beside the suites: the library stays quiet on stdout and stderr. Test programs
# run through the build's emulator when there is one (an arm64 build on x86_64).
string(REPLACE ";" " " TOVLS_RUNNER "${CMAKE_CROSSCOMPILING_EMULATOR}")

add_test(NAME quiet_capi
  COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:tovls_capi> "-DEMU=${TOVLS_RUNNER}"
    "-DEXPECT=capi: all checks passed" -P ${CMAKE_CURRENT_SOURCE_DIR}/quiet_check.cmake)
set_tests_properties(quiet_capi PROPERTIES LABELS "unit")

# The suites again, in one process each and with GoogleTest's brief output, so that a word from
# the library on any path they drive (allocation failures included) shows. Left out: the tests
# that only wait (the idle limit, the send time-out), the 100000-entry folder, the one that runs
# curl, and those that change settings other tests in the same process rely on.
if(TARGET tovls_unit)
  add_test(NAME quiet_unit
    COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:tovls_unit> "-DEMU=${TOVLS_RUNNER}" -DGTEST=1
      "-DARGS=--gtest_brief=1 --gtest_filter=-ListDir.HundredThousandEntryCap"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/quiet_check.cmake)
  set_tests_properties(quiet_unit PROPERTIES LABELS "unit" TIMEOUT 120)
endif()
if(TARGET tovls_http)
  add_test(NAME quiet_http
    COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:tovls_http> "-DEMU=${TOVLS_RUNNER}" -DGTEST=1
      "-DARGS=--gtest_brief=1 --gtest_filter=Files.*:Ranges.*:Listing.*:Dispatch.*:Stop.*:ExactBytes.*:Respond.*"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/quiet_check.cmake)
  set_tests_properties(quiet_http PROPERTIES LABELS "http" TIMEOUT 120)
endif()
