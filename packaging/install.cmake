# Install rules of the hub: `cmake --install build/release [--prefix DIR]`.
#
#   bin/vantorel-hub                              the service
#   share/vantorel-hub/config.example.yaml        the configuration a new
#                                                 installation starts from
#   share/doc/vantorel-hub/README.md              documentation
#   share/doc/vantorel-hub/operations.md          the operator's guide
#   share/doc/vantorel-hub/copyright              the licence (Debian's format)
#   share/doc/vantorel-hub/changelog.gz           the release history
#   share/man/man8/vantorel-hub.8.gz              the manual page
#   lib/systemd/system/vantorel-hub.service       the systemd unit; /lib/...
#                                                 when the prefix is /usr
#
# The Debian package (debian/, built by scripts/package.sh) installs with the
# prefix /usr, through these rules.

# Debian names the documentation directory after the package, not the project.
set(CMAKE_INSTALL_DOCDIR "share/doc/vantorel-hub" CACHE PATH
    "Documentation directory (DATAROOTDIR/doc/vantorel-hub)")
include(GNUInstallDirs)

# An empty setting follows the prefix, also when the same tree is configured
# again with another one (scripts/package.sh switches it to /usr).
set(VANTOREL_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Where the systemd unit is installed; empty: /lib/systemd/system for the prefix /usr, else lib/systemd/system under the prefix")
if(VANTOREL_SYSTEMD_UNIT_DIR)
  set(_vantorel_unit_dir "${VANTOREL_SYSTEMD_UNIT_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Debian 12 keeps the units of its packages in /lib/systemd/system.
  set(_vantorel_unit_dir "/lib/systemd/system")
else()
  set(_vantorel_unit_dir "lib/systemd/system")
endif()

set(VANTOREL_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/vantorel-hub")
set(VANTOREL_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(VANTOREL_EXAMPLE_CONFIG "${CMAKE_INSTALL_FULL_DATADIR}/vantorel-hub/config.example.yaml")

configure_file(${CMAKE_CURRENT_LIST_DIR}/vantorel-hub.service.in
               ${PROJECT_BINARY_DIR}/packaging/vantorel-hub.service @ONLY)

install(TARGETS vantorel-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/config.example.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vantorel-hub)
install(FILES ${PROJECT_BINARY_DIR}/packaging/vantorel-hub.service
        DESTINATION ${_vantorel_unit_dir})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The copyright file names the licence, whose whole text Debian keeps in
# /usr/share/common-licenses: LICENSE itself is not installed beside it.
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog and the manual page are installed compressed, as Debian
# wants them, and reproducibly: gzip -n stores no name and no time stamp.
# The changelog of a native package (one without a Debian revision, as
# this one) is changelog.gz, not changelog.Debian.gz.
#
# vantorel_gzip(SOURCE NAME): SOURCE (relative to the top of the tree)
# compressed to NAME in the build tree's packaging/, remade when SOURCE changes.
function(vantorel_gzip source name)
  set(output "${PROJECT_BINARY_DIR}/packaging/${name}")
  add_custom_command(OUTPUT "${output}"
                     COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh "${PROJECT_SOURCE_DIR}/${source}" "${output}"
                     DEPENDS "${PROJECT_SOURCE_DIR}/${source}" VERBATIM)
endfunction()
vantorel_gzip(debian/changelog changelog.gz)
vantorel_gzip(packaging/vantorel-hub.8 vantorel-hub.8.gz)
add_custom_target(vantorel_gzipped_docs ALL DEPENDS
                  ${PROJECT_BINARY_DIR}/packaging/changelog.gz ${PROJECT_BINARY_DIR}/packaging/vantorel-hub.8.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/vantorel-hub.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The changelog starts with the entry of the version the tree builds, and the
# manual page's title names it: raising the project's version needs an entry
# in debian/changelog and the new version in the .TH line of
# packaging/vantorel-hub.8.
string(REPLACE "." "\\." _vantorel_version_pattern "${PROJECT_VERSION}")
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog _vantorel_changelog_head LIMIT_COUNT 1)
if(NOT _vantorel_changelog_head MATCHES "^vantorel-hub \\(${_vantorel_version_pattern}\\) ")
  message(FATAL_ERROR "debian/changelog begins with '${_vantorel_changelog_head}', "
                      "not with the entry of version ${PROJECT_VERSION}")
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/vantorel-hub.8 _vantorel_manual_title REGEX "^\\.TH ")
if(NOT _vantorel_manual_title MATCHES " \"vantorel\\\\-hub ${_vantorel_version_pattern}\" ")
  message(FATAL_ERROR "packaging/vantorel-hub.8: '${_vantorel_manual_title}' does not name version ${PROJECT_VERSION}")
endif()
