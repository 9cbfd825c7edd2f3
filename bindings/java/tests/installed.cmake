# Installs the run-time component of a build (libtovls.so.1, libtovls_jni.so, tovls.jar) into a
# fresh prefix, checks where each landed, and runs the Java test program against that prefix
# alone, loading only tovls_jni: the JNI library has to find libtovls.so.1 by its run path.
#   BUILD the build folder; WORK the prefix, emptied first; JAVA, VM (its options, a list),
#   TEST_JAR, MAIN, EXPECT
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}
    --component tovls_Runtime
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()

file(GLOB_RECURSE jni_libs ${WORK}/libtovls_jni.so)
list(LENGTH jni_libs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one libtovls_jni.so under ${WORK}, found [${jni_libs}]")
endif()
get_filename_component(libdir ${jni_libs} DIRECTORY)
if(NOT EXISTS ${libdir}/libtovls.so.1)
  message(FATAL_ERROR "libtovls_jni.so is not beside libtovls.so.1 in ${libdir}")
endif()
set(jar ${WORK}/share/java/tovls.jar)
if(NOT EXISTS ${jar})
  message(FATAL_ERROR "no tovls.jar in ${WORK}/share/java")
endif()

# The quiet check, on the installed files.
set(PROG ${JAVA})
string(REPLACE ";" " " vm "${VM}")
set(ARGS "${vm} -Djava.library.path=${libdir} -Dtovls.test.libs=tovls_jni -cp ${jar}:${TEST_JAR} ${MAIN}")
set(EMU "")
include(${CMAKE_CURRENT_LIST_DIR}/../../../tests/quiet_check.cmake)
file(REMOVE_RECURSE ${WORK})
