# Leak checks beside the suites. The address build already runs every test under
# LeakSanitizer; here the host's whole lifecycle also runs under valgrind, which needs an
# uninstrumented build of the host's own architecture.
if(TARGET tovls_http AND NOT TOVLS_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME valgrind_host_lifecycle
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/valgrind.sh $<TARGET_FILE:tovls_http>
      --gtest_filter=HostLifecycle.*)
  set_tests_properties(valgrind_host_lifecycle PROPERTIES
    LABELS "valgrind" SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# After the discovery of the HTTP tests, which defines tovls_http_TESTS.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_LIST_DIR}/tsan_labels.cmake)
