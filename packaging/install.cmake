# Install rules of the hub: `cmake --install build/release [--prefix DIR]`.
#
#   bin/vantorel-hub                              the service
#   share/vantorel-hub/config.example.yaml        the configuration a new
#                                                 installation starts from
#   share/doc/vantorel-hub/README.md (, LICENSE)  documentation
#   lib/systemd/system/vantorel-hub.service       the systemd unit; /lib/...
#                                                 when the prefix is /usr
#
# The Debian package (packaging/package.cmake) installs with the prefix /usr.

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
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
