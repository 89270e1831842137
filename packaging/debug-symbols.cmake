# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the package's files are staged
# and before the package is made: moves the hub's debug information out of
# the binary into the package vantorel-hub-dbgsym, the way Debian ships it.
#
#   /usr/bin/vantorel-hub            stripped of symbols and debug sections,
#                                    keeping its build ID, with a
#                                    .gnu_debuglink to the file below
#   /usr/lib/debug/.build-id/xx/yyyy.debug   (vantorel-hub-dbgsym) the debug
#                                    sections and the symbol table, compressed;
#                                    xxyyyy is the binary's build ID
#
# The failure reports read the file through the build ID, so an installed
# hub with vantorel-hub-dbgsym beside it still names the file and line of
# every frame; without it a report lists addresses.
#
# The dbgsym package is written next to the main one, as
# vantorel-hub-dbgsym_<version>_<architecture>.deb.

cmake_minimum_required(VERSION 3.25)

set(_binary "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/vantorel-hub")
if(NOT EXISTS "${_binary}")
  message(FATAL_ERROR "debug-symbols: ${_binary} was not staged")
endif()

# run(COMMAND...): runs the command, stops the packaging when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "debug-symbols: '${command}' failed (${result}): ${errors}")
  endif()
endfunction()

execute_process(COMMAND env LC_ALL=C "${CPACK_VANTOREL_READELF}" -n "${_binary}"
                OUTPUT_VARIABLE _notes RESULT_VARIABLE _result)
if(NOT _result EQUAL 0 OR NOT _notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "debug-symbols: ${_binary} has no build ID")
endif()
set(_build_id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
set(_debug_path "usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")

set(_package "vantorel-hub-dbgsym")
set(_root "${CPACK_TOPLEVEL_DIRECTORY}/${_package}")
file(REMOVE_RECURSE "${_root}")
get_filename_component(_debug_dir "${_root}/${_debug_path}" DIRECTORY)
file(MAKE_DIRECTORY "${_debug_dir}" "${_root}/DEBIAN" "${_root}/usr/share/doc")

# As Debian's dh_strip does it: the debug file first, then the binary
# stripped like a program (all symbols; .comment and .note, which hold the
# compiler's version and nothing a program needs), then the link.
run("${CPACK_VANTOREL_OBJCOPY}" --only-keep-debug --compress-debug-sections=zlib
    "${_binary}" "${_root}/${_debug_path}")
file(CHMOD "${_root}/${_debug_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
run("${CPACK_VANTOREL_OBJCOPY}" --strip-all --remove-section=.comment --remove-section=.note "${_binary}")
run("${CPACK_VANTOREL_OBJCOPY}" "--add-gnu-debuglink=${_root}/${_debug_path}" "${_binary}")

# Debian's dbgsym packages share the documentation of the package they
# belong to (copyright and changelog), through a link to its directory.
file(CREATE_LINK vantorel-hub "${_root}/usr/share/doc/${_package}" SYMBOLIC)

file(MD5 "${_root}/${_debug_path}" _md5)
file(WRITE "${_root}/DEBIAN/md5sums" "${_md5}  ${_debug_path}\n")
# Installed-Size counts KiB, rounded up, per file; one for each directory
# and the link.
file(SIZE "${_root}/${_debug_path}" _size)
math(EXPR _installed_kib "(${_size} + 1023) / 1024 + 8")

set(_version "${CPACK_PACKAGE_VERSION}")
set(_architecture "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
file(WRITE "${_root}/DEBIAN/control"
"Package: ${_package}
Source: vantorel-hub
Version: ${_version}
Auto-Built-Package: debug-symbols
Architecture: ${_architecture}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${_installed_kib}
Depends: vantorel-hub (= ${_version})
Section: debug
Priority: optional
Description: debug symbols for vantorel-hub
Build-Ids: ${_build_id}
")

file(MAKE_DIRECTORY "${CPACK_PACKAGE_DIRECTORY}")
set(_deb "${CPACK_PACKAGE_DIRECTORY}/${_package}_${_version}_${_architecture}.deb")
run(dpkg-deb --root-owner-group -Zxz --build "${_root}" "${_deb}")
message(STATUS "debug-symbols: ${_deb} holds ${_debug_path}")
