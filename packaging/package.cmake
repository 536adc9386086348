# What `cmake --install` puts in place besides the program: the manual page and the README.
include(GNUInstallDirs)
set(aimDocDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/audio-input-monitor)

# The manual page, with the version filled in, compressed as Debian asks: gzip -9n, with no
# name or time stamp, so that the same text always gives the same bytes.
find_program(GZIP gzip REQUIRED)
set(aimCompressed "")
foreach(source man/audio-input-monitor.1)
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

install(FILES README.md DESTINATION ${aimDocDir})
