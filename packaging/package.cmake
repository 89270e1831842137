# The Debian package of the hub, made by CPack from the install rules in
# packaging/install.cmake: scripts/package.sh configures the release tree with
# the prefix /usr and runs cpack there.

set(VANTOREL_PACKAGE_MAINTAINER "Vantorel hub developers <hub@vantorel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# The package's changelog starts with the entry of the version it carries,
# and the manual page's title names it: raising the project's version needs
# an entry in packaging/debian/changelog and the new version in the .TH line
# of packaging/vantorel-hub.8.
string(REPLACE "." "\\." _vantorel_version_pattern "${PROJECT_VERSION}")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog _vantorel_changelog_head LIMIT_COUNT 1)
if(NOT _vantorel_changelog_head MATCHES "^vantorel-hub \\(${_vantorel_version_pattern}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${_vantorel_changelog_head}', "
                      "not with the entry of version ${PROJECT_VERSION}")
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/vantorel-hub.8 _vantorel_manual_title REGEX "^\\.TH ")
if(NOT _vantorel_manual_title MATCHES " \"vantorel\\\\-hub ${_vantorel_version_pattern}\" ")
  message(FATAL_ERROR "packaging/vantorel-hub.8: '${_vantorel_manual_title}' does not name version ${PROJECT_VERSION}")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vantorel-hub")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VANTOREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vantorel hub, the HTTP service of a camera rig")
set(CPACK_PACKAGE_DESCRIPTION
    "The hub keeps the rig's data in one SQLite database and answers the small\n"
    "Wi-Fi nodes that poll it over HTTP. It runs as the systemd service\n"
    "vantorel-hub, as the system user vantorel-hub, in /var/lib/vantorel-hub,\n"
    "which holds its config.yaml and its database.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# The release build's debug information, which the failure reports read,
# goes to the package vantorel-hub-dbgsym and the binary is stripped
# (packaging/debug-symbols.cmake, with the binutils of the build's target).
# CPack's own stripping would drop the debug information, and its
# CPACK_DEBIAN_DEBUGINFO_PACKAGE writes a dbgsym package whose md5sums lint
# as broken (CMake 3.25).
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debug-symbols.cmake)
set(CPACK_VANTOREL_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_VANTOREL_READELF "${CMAKE_READELF}")

# A cross build names its Debian architecture in its toolchain file; a native
# one is this machine's.
if(VANTOREL_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VANTOREL_DEB_ARCHITECTURE}")
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE _vantorel_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _vantorel_deb_arch_result ERROR_QUIET)
  if(_vantorel_deb_arch_result EQUAL 0 AND _vantorel_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_vantorel_deb_arch}")
  endif()
endif()

set(CPACK_DEBIAN_PACKAGE_NAME "vantorel-hub")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared libraries the binary links come from dpkg-shlibdeps (dpkg-dev);
# the maintainer scripts need adduser; libsystemd0 is loaded at run time
# under systemd, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libsystemd0")

foreach(_vantorel_script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${_vantorel_script}.in
                 ${PROJECT_BINARY_DIR}/packaging/debian/${_vantorel_script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
       ${PROJECT_BINARY_DIR}/packaging/debian/${_vantorel_script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
