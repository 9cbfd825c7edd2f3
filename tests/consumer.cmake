# The consumer tests: a small C host built against tovls the three ways an application does
# (installed package, add_subdirectory, pkg-config) and run against a real server each time, and
# the README's host example built and run as the README says.
# It builds the library twice from the source tree, without sanitizers, in /tmp.
# A cross build leaves it out: its hosts could not run here, and the native builds cover it.
find_program(TOVLS_BASH bash)
if(TOVLS_BASH AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME consumer
    COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} CXX=${CMAKE_CXX_COMPILER}
      ${TOVLS_BASH} ${CMAKE_CURRENT_LIST_DIR}/consumer/run.sh ${PROJECT_SOURCE_DIR} ${CMAKE_COMMAND}
      ${PROJECT_VERSION})
  set_tests_properties(consumer PROPERTIES LABELS "consumer" TIMEOUT 900)
  # The README's host example, word for word, against this build's library.
  add_test(NAME consumer_readme
    COMMAND ${TOVLS_BASH} ${CMAKE_CURRENT_LIST_DIR}/consumer/readme_host.sh ${PROJECT_SOURCE_DIR}
      $<TARGET_FILE_DIR:tovls>)
  set_tests_properties(consumer_readme PROPERTIES LABELS "consumer" TIMEOUT 120)
endif()
