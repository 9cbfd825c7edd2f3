# Declares TOVLS_JAVA, the switch of the Java binding, and tovls_find_jdk(), which looks for
# javac, jar, java and jni.h. The binding defaults on for a top-level, native, unsanitized build
# that finds a JDK; a JVM does not run under the sanitizers, a cross build could not run its
# tests, and a host's add_subdirectory(tovls) gains the library alone unless it asks.
# Included by the top-level CMakeLists.txt.

# Sets TOVLS_JDK_FOUND. Unless JAVA_HOME names one, jni.h is taken from the JDK of the javac
# found: FindJNI's own list of folders misses some (Debian's JDK 17 without the default-java
# link). Only jni.h is needed: a headless JDK has no AWT library, which FindJNI asks for unless
# told which components matter (components came with CMake 3.24).
macro(tovls_find_jdk)
  find_package(Java 1.8 QUIET COMPONENTS Runtime Development)
  if(Java_JAVAC_EXECUTABLE AND NOT JAVA_HOME AND "$ENV{JAVA_HOME}" STREQUAL "")
    get_filename_component(tovls_javac "${Java_JAVAC_EXECUTABLE}" REALPATH)
    get_filename_component(tovls_jdk_bin "${tovls_javac}" DIRECTORY)
    get_filename_component(JAVA_HOME "${tovls_jdk_bin}" DIRECTORY)
  endif()
  if(CMAKE_VERSION VERSION_LESS 3.24)
    find_package(JNI QUIET)
  else()
    find_package(JNI QUIET COMPONENTS JVM)
  endif()
  set(TOVLS_JDK_FOUND OFF)
  if(Java_FOUND AND JNI_FOUND)
    set(TOVLS_JDK_FOUND ON)
  endif()
endmacro()

set(TOVLS_JAVA_DEFAULT OFF)
if(NOT DEFINED TOVLS_JAVA AND TOVLS_TOP AND NOT CMAKE_CROSSCOMPILING AND NOT TOVLS_SANITIZE)
  tovls_find_jdk()
  set(TOVLS_JAVA_DEFAULT ${TOVLS_JDK_FOUND})
  # Under CI a missing JDK fails here, so the Java tests cannot pass by being absent.
  if(NOT TOVLS_JDK_FOUND AND TOVLS_BUILD_TESTS AND "$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "CI=true but no JDK was found (javac, jar, java, jni.h) for the Java "
      "binding: install default-jdk-headless, or configure with -DTOVLS_JAVA=OFF")
  elseif(NOT TOVLS_JDK_FOUND)
    message(STATUS "No JDK found: the Java binding and its tests (label java) are left out")
  endif()
endif()
option(TOVLS_JAVA "Build the Java binding (libtovls_jni.so, tovls.jar)" ${TOVLS_JAVA_DEFAULT})
