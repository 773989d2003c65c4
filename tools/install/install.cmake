# Install rules and Debian packages of librudp, included by the top CMakeLists.txt when
# RUDP_INSTALL is on. Components:
#   Runtime      the shared library with its SONAME link
#   Documentation the licence and the change log (share/doc/rudp; the packages put them
#                under each package's own name instead)
#   Development  the headers, the CMake package, rudp.pc, the namelink (or the archive)
#   Tools        rudp-peer and rudp-send with their manual pages, when built, and the
#                Wireshark dissector
# tools/check-install.sh tries it out in a temporary prefix, tools/check-packages.sh
# installs the packages on the machine.
include(CMakePackageConfigHelpers)
set(RUDP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rudp)

install(TARGETS rudp EXPORT rudpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/rudp.h ${PROJECT_SOURCE_DIR}/include/rudp_server.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Documentation)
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
# Outside the system's own prefix the loader would not find the library of a program
# built with pkg-config's flags (librudp.so.1: cannot open shared object file), unless
# ldconfig had been run for that folder: the flags give it the library's folder as its
# run path. The system's /usr (the Debian packages) needs none.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(RUDP_PC_RPATH "")
else()
  set(RUDP_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/tools/install/rudp.pc.in ${PROJECT_BINARY_DIR}/rudp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rudp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# Each tool with its manual page (man/), compressed as Debian wants it.
find_program(RUDP_GZIP gzip)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
foreach(tool rudp-peer rudp-send)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
    set(page ${PROJECT_SOURCE_DIR}/man/${tool}.1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
    file(STRINGS ${page} title REGEX "^\\.TH ")
    if(NOT title MATCHES "\"rudp ${PROJECT_VERSION}\"")
      message(FATAL_ERROR "man/${tool}.1 says '${title}'; project() says ${PROJECT_VERSION}")
    endif()
    if(RUDP_GZIP)
      execute_process(COMMAND ${RUDP_GZIP} -9nc ${page} OUTPUT_FILE ${PROJECT_BINARY_DIR}/man/${tool}.1.gz)
      install(FILES ${PROJECT_BINARY_DIR}/man/${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
    else()
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
    endif()
  endif()
endforeach()

# The dissector goes beside the tools, into the folder where Wireshark and tshark look
# for Lua plugins of the whole system ("Global Lua Plugins" in tshark -G folders:
# /usr/lib/x86_64-linux-gnu/wireshark/plugins on Debian, which is this one for the
# prefix /usr), so that they find it without -X. For another prefix, point the option
# at that folder (or copy the file into ~/.local/lib/wireshark/plugins).
set(RUDP_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING
  "Where cmake --install puts the Wireshark dissector rudp.lua (relative: to the prefix)")
if(TARGET rudp-peer OR TARGET rudp-send)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/rudp.lua DESTINATION ${RUDP_WIRESHARK_PLUGIN_DIR} COMPONENT Tools)
endif()

# Packages belong to the project being packaged: a parent project makes its own.
if(NOT RUDP_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rudp)
set(CPACK_PACKAGE_VENDOR "The rudp authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET rudp-peer OR TARGET rudp-send)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A distribution that builds the packages puts its own maintainer here.
set(RUDP_PACKAGE_MAINTAINER "The rudp authors <rudp@example.org>" CACHE STRING
  "Maintainer field of the Debian packages: a name and an e-mail address")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RUDP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The packaging revision: the packages are 1.1.0-1 and so on.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME librudp${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME librudp-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME rudp-tools)
# Each package's description: CPack puts the project's description in front as the
# synopsis; then what all three share, then what the package holds.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(RUDP_LONG_DESCRIPTION
  "librudp gives an application reliable, message-oriented sessions over\n"
  "UDP/IPv4, both ends of one protocol: CRudpSession connects to a peer,\n"
  "CRudpServer serves many clients on one port. Whole messages of any length,\n"
  "cut into fragments that are resent until acknowledged, keep-alive, and a\n"
  "close exchange from either end.\n\n")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION ${RUDP_LONG_DESCRIPTION} "This package holds the shared library.")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION ${RUDP_LONG_DESCRIPTION}
  "This package holds the header, the CMake package and the pkg-config file.")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION ${RUDP_LONG_DESCRIPTION}
  "This package holds rudp-peer, a server that echoes, discards or writes out\n"
  "messages, rudp-send, a client that sends lines, files or test messages\n"
  "(the two copy a file as nc does), and the Wireshark dissector of the\n"
  "protocol, which Wireshark and tshark load by themselves.")
# The development files and the tools need the library of exactly this version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
# System libraries come from dpkg-shlibdeps; librudp itself from the component depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# The library package declares its SONAME (shlibs) for packages built against it, and
# has the loader cache refreshed through dpkg's ldconfig trigger alone: CPack also
# writes a postinst and a postrm calling ldconfig for a library in /usr/lib, which the
# script run after the packages are built takes out again (where CMake runs such
# scripts, from 3.19 on).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/tools/install/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/tools/install/drop-ldconfig-scripts.cmake)
# Binaries without their debug symbols.
set(CPACK_STRIP_FILES ON)

# What Debian wants in /usr/share/doc/<package>/ of every package: the copyright in its
# machine-readable format (made from LICENSE) and the packaging change log, compressed.
file(STRINGS ${PROJECT_SOURCE_DIR}/tools/install/changelog.Debian RUDP_DEBIAN_TOP LIMIT_COUNT 1)
if(NOT RUDP_DEBIAN_TOP MATCHES "^rudp \\(${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\\) ")
  message(FATAL_ERROR "tools/install/changelog.Debian begins with '${RUDP_DEBIAN_TOP}'; "
    "project() says ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
file(READ ${PROJECT_SOURCE_DIR}/LICENSE RUDP_LICENSE_TEXT)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" RUDP_COPYRIGHT_LINE "${RUDP_LICENSE_TEXT}")
set(RUDP_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*\nPermission" "Permission" RUDP_LICENSE_BODY "${RUDP_LICENSE_TEXT}")
string(STRIP "${RUDP_LICENSE_BODY}" RUDP_LICENSE_BODY)
string(REPLACE "\n\n" "\n.\n" RUDP_LICENSE_BODY "${RUDP_LICENSE_BODY}")
string(REPLACE "\n" "\n " RUDP_LICENSE_BODY "${RUDP_LICENSE_BODY}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: rudp\n"
  "\n"
  "Files: *\n"
  "Copyright: ${RUDP_COPYRIGHT_HOLDER}\n"
  "License: Expat\n"
  " ${RUDP_LICENSE_BODY}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/tools/install/changelog.Debian)
if(NOT RUDP_GZIP)
  message(FATAL_ERROR "gzip is needed for the Debian packages")
endif()
execute_process(COMMAND ${RUDP_GZIP} -9nc ${PROJECT_SOURCE_DIR}/tools/install/changelog.Debian
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
# Only in the packages (a component install), not in a plain cmake --install.
foreach(component Runtime Development Tools)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The project's change log goes with the library, under the package's name and as
# Debian names an upstream one; the licence is in its copyright already.
execute_process(COMMAND ${RUDP_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}
  COMPONENT Runtime EXCLUDE_FROM_ALL)
include(CPack)
