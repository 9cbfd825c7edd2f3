# Hygiene tests beside the suites: the library stays quiet on stdout and stderr. Test programs
# run through the build's emulator when there is one (an arm64 build on x86_64).
string(REPLACE ";" " " TOVLS_RUNNER "${CMAKE_CROSSCOMPILING_EMULATOR}")

add_test(NAME quiet_capi
  COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:tovls_capi> "-DEMU=${TOVLS_RUNNER}"
    "-DEXPECT=capi: all checks passed" -P ${CMAKE_CURRENT_SOURCE_DIR}/quiet_check.cmake)
set_tests_properties(quiet_capi PROPERTIES LABELS "unit")
