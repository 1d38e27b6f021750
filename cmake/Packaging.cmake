# What `cmake --install` puts where, and the packages CPack makes of it. On Linux two Debian
# packages (`cpack -G DEB`): kestrane-optimize, the command, which needs no Qt, and kestrane, the
# window. On Windows one ZIP (`cpack -G ZIP`), kestrane-VERSION-win64.zip, whose one folder holds
# the programs, the README and the licences. Included once every target exists.

if(WIN32)
  set(kestrane_program_destination .)
else()
  set(kestrane_program_destination ${CMAKE_INSTALL_BINDIR})
endif()

# A program, stripped when the install asks for it (as CPack does) of the sections Debian's own
# tools drop as well (GNU strip on Linux): the compiler's name and notes no program reads.
function(kestrane_install_program target component)
  install(TARGETS ${target} RUNTIME DESTINATION ${kestrane_program_destination}
    COMPONENT ${component})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_STRIP)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kestrane_program_destination}/$<TARGET_FILE_NAME:${target}>")
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
  endif()
endfunction()

# A manual page with the project's version in it, compressed as Debian installs them.
function(kestrane_install_manual page component)
  set(configured ${PROJECT_BINARY_DIR}/man/${page})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${configured} @ONLY)
  add_custom_command(OUTPUT ${configured}.gz
    COMMAND gzip -9 -n -c ${configured} > ${configured}.gz
    DEPENDS ${configured} VERBATIM)
  add_custom_target(manual-${page} ALL DEPENDS ${configured}.gz)
  install(FILES ${configured}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# Each Debian package carries the copyright file and the changelog in its own doc folder.
function(kestrane_install_debian_doc package)
  set(destination ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/data/copyright DESTINATION ${destination}
    COMPONENT ${package})
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${destination}
    COMPONENT ${package})
endfunction()

set(CPACK_PACKAGE_NAME kestrane)
set(CPACK_PACKAGE_VENDOR "The Kestrane developers")
set(CPACK_PACKAGE_CONTACT "The Kestrane developers <kestrane@example.org>")

if(WIN32)
  kestrane_install_program(kestrane-optimize kestrane-optimize)
  if(TARGET kestrane)
    kestrane_install_program(kestrane kestrane)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .
    COMPONENT kestrane-optimize)
  # Linked into the executables from the cross compiler's runtime (C++ library, GCC's support
  # library, the C runtime, the thread library), and compiled in from the header-only libraries
  # the command uses; GCC's notice points to the GPL's text, which a Windows user has nowhere
  # else.
  set(kestrane_licences
    mingw-w64 /usr/share/doc/mingw-w64-x86-64-dev/copyright
    gcc /usr/share/doc/gcc-mingw-w64-base/copyright
    GPL-3 /usr/share/common-licenses/GPL-3)
  get_target_property(kestrane_command_libraries kestrane_cli LINK_LIBRARIES)
  if(nlohmann_json::nlohmann_json IN_LIST kestrane_command_libraries)
    list(APPEND kestrane_licences nlohmann-json /usr/share/doc/nlohmann-json3-dev/copyright)
  endif()
  while(kestrane_licences)
    list(POP_FRONT kestrane_licences name path)
    if(EXISTS ${path})
      install(FILES ${path} DESTINATION licences RENAME ${name}.txt COMPONENT kestrane-optimize)
    else()
      message(WARNING "${path} is missing: the ZIP will lack licences/${name}.txt")
    endif()
  endwhile()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kestrane-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # The changelog's latest entry names the version the packages get; it has to be this one.
  file(STRINGS ${PROJECT_SOURCE_DIR}/data/changelog kestrane_changelog_top LIMIT_COUNT 1)
  if(NOT kestrane_changelog_top MATCHES "^kestrane \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "data/changelog begins \"${kestrane_changelog_top}\": "
      "give it an entry for ${PROJECT_VERSION} first")
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/data/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/data/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)

  kestrane_install_program(kestrane-optimize kestrane-optimize)
  kestrane_install_manual(kestrane-optimize.1 kestrane-optimize)
  install(FILES ${PROJECT_SOURCE_DIR}/data/completion/kestrane-optimize
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT kestrane-optimize)
  kestrane_install_debian_doc(kestrane-optimize)
  set(CPACK_COMPONENTS_ALL kestrane-optimize)

  if(TARGET kestrane)
    kestrane_install_program(kestrane kestrane)
    kestrane_install_manual(kestrane.1 kestrane)
    install(FILES ${PROJECT_SOURCE_DIR}/data/kestrane.desktop
      DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT kestrane)
    foreach(size 16 32 48 64 128 256)
      if(size EQUAL 32)
        set(icon ${PROJECT_SOURCE_DIR}/data/kestrane.png)
      else()
        set(icon ${PROJECT_SOURCE_DIR}/data/icons/kestrane-${size}.png)
      endif()
      install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME kestrane.png COMPONENT kestrane)
    endforeach()
    kestrane_install_debian_doc(kestrane)
    list(APPEND CPACK_COMPONENTS_ALL kestrane)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries each program links are found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

  set(CPACK_DEBIAN_KESTRANE-OPTIMIZE_PACKAGE_NAME kestrane-optimize)
  set(CPACK_DEBIAN_KESTRANE-OPTIMIZE_DESCRIPTION
    "packs the colour table of 256-colour BMP files
kestrane-optimize keeps only the colour-table entries of a 256-colour BMP
file that some pixel uses, packed at the front of the table in their old
order, and rewrites the pixels to match; on request it adds dark and light
shades of each colour for panel bevels.

It is made for build pipelines: it can check files without writing them,
write its results elsewhere, walk directories and report in JSON Lines.
A file is never left half written.")
  set(CPACK_DEBIAN_KESTRANE_PACKAGE_NAME kestrane)
  set(CPACK_DEBIAN_KESTRANE_DESCRIPTION
    "packs the colour table of 256-colour BMP files, in a window
Kestrane keeps only the colour-table entries of a 256-colour BMP file that
some pixel uses, packed at the front of the table in their old order, and
rewrites the pixels to match; on request it adds dark and light shades of
each colour for panel bevels.

This package holds the window: pick a file from the lists or drop it on the
window, and click Optimize.")
  # The window does all its work itself; the command is for scripts and build pipelines.
  set(CPACK_DEBIAN_KESTRANE_PACKAGE_SUGGESTS kestrane-optimize)
endif()

include(CPack)
