# Install rules and Debian packages of librudp, included by the top CMakeLists.txt when
# RUDP_INSTALL is on. Components:
#   Runtime      the shared library with its SONAME link, the licence and the change log
#   Development  the header, the CMake package, rudp.pc, the namelink (or the archive)
#   Tools        rudp-peer and rudp-send, when built
# tools/check-install.sh tries it out in a temporary prefix, tools/check-packages.sh
# installs the packages on the machine.
include(CMakePackageConfigHelpers)
set(RUDP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rudp)

install(TARGETS rudp EXPORT rudpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/rudp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(EXPORT rudpTargets NAMESPACE rudp:: DESTINATION ${RUDP_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/tools/install/rudpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rudpConfig.cmake
  INSTALL_DESTINATION ${RUDP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rudpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rudpConfig.cmake ${PROJECT_BINARY_DIR}/rudpConfigVersion.cmake
  DESTINATION ${RUDP_CMAKE_DIR} COMPONENT Development)

# pkg-config: the prefix is found from where rudp.pc lies, so the file stays right for
# cmake --install --prefix and for a prefix that is moved as a whole.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(RUDP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RUDP_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH RUDP_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" RUDP_PC_UP "${RUDP_PC_UP}")
  set(RUDP_PC_PREFIX "\${pcfiledir}/${RUDP_PC_UP}")
  set(RUDP_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RUDP_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(RUDP_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/tools/install/rudp.pc.in ${PROJECT_BINARY_DIR}/rudp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rudp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

foreach(tool rudp-peer rudp-send)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  endif()
endforeach()

# Packages belong to the project being packaged: a parent project makes its own.
if(NOT RUDP_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rudp)
set(CPACK_PACKAGE_VENDOR "The rudp authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET rudp-peer OR TARGET rudp-send)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The rudp authors")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME librudp${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME librudp-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME rudp-tools)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION} (shared library)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${PROJECT_DESCRIPTION} (header, CMake package, pkg-config file)")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${PROJECT_DESCRIPTION} (rudp-peer reference server, rudp-send client)")
# The development files and the tools need the library of exactly this version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
# System libraries come from dpkg-shlibdeps; librudp itself from the component depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
