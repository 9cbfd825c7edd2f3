# The consumer test: a small C host built against tovls the three ways an application does
# (installed package, add_subdirectory, pkg-config) and run against a real server each time.
# It builds the library twice from the source tree, without sanitizers, in /tmp.
# A cross build leaves it out: its hosts could not run here, and the native builds cover it.
find_program(TOVLS_BASH bash)
if(TOVLS_BASH AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME consumer
    COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} CXX=${CMAKE_CXX_COMPILER}
      ${TOVLS_BASH} ${CMAKE_CURRENT_LIST_DIR}/consumer/run.sh ${PROJECT_SOURCE_DIR} ${CMAKE_COMMAND})
  set_tests_properties(consumer PROPERTIES LABELS "consumer" TIMEOUT 900)
endif()
