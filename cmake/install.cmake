# Install rules for hosts: the shared library with its soname links, the public header, the
# exported target tovls::tovls for find_package(tovls CONFIG), and tovls.pc for pkg-config.
# Included by the top-level CMakeLists.txt after the target tovls is defined.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(TOVLS_INSTALL "Generate the install rules of tovls" ON)
if(NOT TOVLS_INSTALL)
  return()
endif()

set(TOVLS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tovls)

# libtovls.so.<version> and libtovls.so.<major> are what a program loads; the libtovls.so link and
# the rest below are needed only to build against the library. The target itself carries the
# installed include folder.
install(TARGETS tovls EXPORT tovlsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT tovls_Runtime NAMELINK_COMPONENT tovls_Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tovls_Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/tovls.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT tovls_Development)

install(EXPORT tovlsTargets NAMESPACE tovls:: FILE tovlsTargets.cmake
  DESTINATION ${TOVLS_CMAKE_DIR} COMPONENT tovls_Development)

# A shared tovls keeps its thread library to itself; only a static one passes it on to the host.
get_target_property(TOVLS_TYPE tovls TYPE)
set(TOVLS_CONFIG_DEPS "")
if(TOVLS_TYPE STREQUAL "STATIC_LIBRARY")
  set(TOVLS_CONFIG_DEPS "include(CMakeFindDependencyMacro)\nfind_dependency(Threads)")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tovlsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tovlsConfig.cmake INSTALL_DESTINATION ${TOVLS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tovlsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tovlsConfig.cmake ${PROJECT_BINARY_DIR}/tovlsConfigVersion.cmake
  DESTINATION ${TOVLS_CMAKE_DIR} COMPONENT tovls_Development)

# tovls.pc is written when installing, not when configuring, so that its prefix is the one
# installed to, also under `cmake --install --prefix`; DESTDIR stays out of it.
foreach(d LIBDIR INCLUDEDIR)
  set(TOVLS_PC_${d} "${CMAKE_INSTALL_${d}}")
  if(NOT IS_ABSOLUTE "${TOVLS_PC_${d}}")
    set(TOVLS_PC_${d} "\${prefix}/${TOVLS_PC_${d}}")
  endif()
endforeach()
install(CODE "
  set(TOVLS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TOVLS_PC_LIBDIR [[${TOVLS_PC_LIBDIR}]])
  set(TOVLS_PC_INCLUDEDIR [[${TOVLS_PC_INCLUDEDIR}]])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/tovls.pc.in]]
    [[${PROJECT_BINARY_DIR}/pkgconfig/tovls.pc]] @ONLY)
" COMPONENT tovls_Development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/tovls.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT tovls_Development)
