# What `cmake --install` puts in place besides the program (the manual page, the README, the
# changelog, the copyright file and the examples), and the Debian package that
# `cmake --build build --target package` makes of it all (CPack).
include(GNUInstallDirs)
set(aimDocDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/audio-input-monitor)

# The manual page and the changelog, with the version filled in, compressed as Debian asks:
# gzip -9n, with no name or time stamp, so that the same text always gives the same bytes.
find_program(GZIP gzip REQUIRED)
set(aimCompressed "")
foreach(source man/audio-input-monitor.1 packaging/changelog)
  set(configured ${PROJECT_BINARY_DIR}/${source})
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${configured}.gz
    COMMAND ${GZIP} -9nkf ${configured}
    DEPENDS ${configured})
  list(APPEND aimCompressed ${configured}.gz)
endforeach()
add_custom_target(compressed_documents ALL DEPENDS ${aimCompressed})
install(FILES ${PROJECT_BINARY_DIR}/man/audio-input-monitor.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${aimDocDir})

install(FILES README.md packaging/copyright DESTINATION ${aimDocDir})
# The documents the README links, where its links find them.
install(FILES docs/measurements.md docs/testing.md DESTINATION ${aimDocDir}/docs)
# Documents to copy from, not programs to run from there: installed without the execute bit.
install(FILES examples/parent.py examples/parent.js examples/status_bar.py
  DESTINATION ${aimDocDir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME audio-input-monitor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "tells a parent which applications are recording audio input")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A small long-running program that a parent application starts as a child"
  "process. It watches the sound server (PipeWire through its own protocol, or"
  "PulseAudio) and writes one JSON line to its standard output each time the set"
  "of applications recording audio input changes. It ends when its standard"
  "input closes.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "audio-input-monitor maintainers <maintainers@users.noreply.c-seed-902eee70.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shared libraries the program links, with their versions, as dpkg-shlibdeps computes them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sound-server client libraries are loaded at run time (dlopen), each only where its server
# may be served, so dpkg-shlibdeps cannot see them: they are named here by hand, and CPack adds
# them to what was computed. Either one serves its own server.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpipewire-0.3-0 | libpulse0")
include(CPack)
