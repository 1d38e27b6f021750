# What Windows reads from an executable itself: the program's icon (MAINICON), a version block
# whose numbers are the project's version, and a manifest that asks for the common controls of
# version 6, per-monitor DPI scaling and paths past 260 characters.

if(WIN32)
  enable_language(RC)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

set(KESTRANE_WINDOWS_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)

# kestrane_windows_resources(<target> <description>): <description> is the line Windows shows as
# the file's description (Explorer's properties, Task Manager). Does nothing off Windows.
function(kestrane_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  # The drawing at 32 pixels, and whatever other sizes of it have been drawn.
  file(GLOB icon_sizes CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/icons/kestrane-*.png)
  set(icon_sources ${PROJECT_SOURCE_DIR}/data/kestrane.png ${icon_sizes})
  set(icon ${out}/kestrane.ico)
  set(icon_script ${KESTRANE_WINDOWS_RESOURCES_DIR}/make-ico.py)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${Python3_EXECUTABLE} ${icon_script} ${icon} ${icon_sources}
    DEPENDS ${icon_script} ${icon_sources} VERBATIM)

  set(KESTRANE_RC_NAME ${target})
  set(KESTRANE_RC_FILE $<TARGET_FILE_NAME:${target}>)
  # A string in a resource script doubles its quotes.
  string(REPLACE "\"" "\"\"" KESTRANE_RC_DESCRIPTION "${description}")
  string(REPLACE "&" "&amp;" KESTRANE_XML_DESCRIPTION "${description}")
  string(REPLACE "<" "&lt;" KESTRANE_XML_DESCRIPTION "${KESTRANE_XML_DESCRIPTION}")
  string(REPLACE ">" "&gt;" KESTRANE_XML_DESCRIPTION "${KESTRANE_XML_DESCRIPTION}")
  set(tweak 0)
  if(NOT "${PROJECT_VERSION_TWEAK}" STREQUAL "")
    set(tweak ${PROJECT_VERSION_TWEAK})
  endif()
  set(KESTRANE_RC_VERSION_NUMBERS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${tweak}")
  set(KESTRANE_RC_MANIFEST_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${tweak}")
  set(KESTRANE_RC_ICON ${icon})
  set(KESTRANE_RC_MANIFEST ${out}/${target}.manifest)
  configure_file(${KESTRANE_WINDOWS_RESOURCES_DIR}/program.manifest.in ${KESTRANE_RC_MANIFEST}
    @ONLY)
  # The file name is known only at generation time.
  configure_file(${KESTRANE_WINDOWS_RESOURCES_DIR}/program.rc.in ${out}/${target}.rc.in @ONLY)
  file(GENERATE OUTPUT ${out}/${target}.rc INPUT ${out}/${target}.rc.in)

  target_sources(${target} PRIVATE ${out}/${target}.rc ${icon})
  set_source_files_properties(${out}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${icon};${KESTRANE_RC_MANIFEST}")
endfunction()
