# Run by ctest after the HTTP tests are discovered: the tests of the concurrent paths (names
# starting with Concurrency) carry "tsan" besides "http", so the thread-sanitizer stage can
# run them alone with ctest -L tsan.
foreach(t IN LISTS tovls_http_TESTS)
  if(t MATCHES "^Concurrency")
    set_tests_properties("${t}" PROPERTIES LABELS "http;tsan")
  endif()
endforeach()
