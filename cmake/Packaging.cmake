# What `cmake --install` puts beside the programs, and the Debian package that CPack makes of it
# all (`cpack -G DEB` in a release build directory).

# A manual page, compressed as Debian installs them.
function(kestrane_install_manual page)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9 -n -c ${source} > ${compressed}
    DEPENDS ${source} VERBATIM)
  add_custom_target(manual-${page} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

install(FILES ${PROJECT_SOURCE_DIR}/data/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrane)
set(CPACK_PACKAGE_VENDOR "The Kestrane developers")
set(CPACK_PACKAGE_CONTACT "The Kestrane developers <kestrane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs the colour table of 256-colour BMP files")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrane keeps only the colour-table entries of a 256-colour BMP file that some pixel uses,
packed at the front of the table in their old order, and rewrites the pixels to match; on
request it adds dark and light shades of each colour for panel bevels. It comes as a window
(kestrane) and a command for build pipelines (kestrane-optimize), which can check files
without writing them, write results elsewhere, walk directories and report in JSON Lines.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
