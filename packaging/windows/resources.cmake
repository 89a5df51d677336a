# Windows resources for the programs: the icon, the version information and the manifest
# (packaging/windows/tolvo.rc.in, tolvo.manifest), compiled by the resource compiler of the
# toolchain (MinGW's windres, MSVC's rc).
set(TOLVO_PUBLISHER "The Tolvo authors" CACHE STRING "Publisher named in the programs' version information")

# tolvo_windows_resources(TARGET DESCRIPTION): TARGET.exe gets the resources, with DESCRIPTION as
# the file description Explorer and Task Manager show.
function(tolvo_windows_resources target description)
  set(TOLVO_RC_NAME ${target})
  set(TOLVO_RC_FILENAME ${target}.exe)
  set(TOLVO_RC_DESCRIPTION "${description}")
  set(TOLVO_RC_VERSION_DOTTED "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(TOLVO_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(TOLVO_RC_YEAR 2026)
  set(TOLVO_RC_ICON "${PROJECT_SOURCE_DIR}/assets/tolvo.ico")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/resources/${target})
  set(TOLVO_RC_MANIFEST "${out}/${target}.manifest")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/tolvo.manifest ${TOLVO_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/tolvo.rc.in ${out}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${out}/${target}.rc)
  # A manifest of the linker's own would be a second one beside ours.
  if(MSVC)
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
  set_property(SOURCE ${out}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS
    ${TOLVO_RC_ICON} ${TOLVO_RC_MANIFEST})
endfunction()
