# The demo host from the outside (label "tools"): refusals, links, made names, the key file,
# --cors, the poll, the default root and SIGTERM; and ./serve.sh built and run from a copy of
# the sources by a user without root (also "consumer": one build of it is enough, the plain
# one). A cross build's host program cannot run here, so native builds only.
if(NOT TARGET tovls-serve OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(TOVLS_PYTHON3 python3)
if(NOT TOVLS_PYTHON3)
  return()
endif()
add_test(NAME tools_serve
  COMMAND ${TOVLS_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tools/serve_test.py $<TARGET_FILE:tovls-serve>)
set_tests_properties(tools_serve PROPERTIES LABELS "tools" TIMEOUT 120)
add_test(NAME tools_serve_sh
  COMMAND ${TOVLS_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tools/serve_sh_test.py ${PROJECT_SOURCE_DIR})
set_tests_properties(tools_serve_sh PROPERTIES LABELS "tools;consumer" TIMEOUT 1200
  SKIP_RETURN_CODE 77)
