# ulogi_program(<target> NAME_LINE <text> [MANPAGE_EXTRA <file>] [COMPONENT <c>])
#
# Installs one program of the project, the one way every program is
# installed and packaged:
#
# - into bin/ in the install component COMPONENT, by default "programs"
#   (the Debian package usagelog); "fleet" is the package usagelog-fleet,
#   for programs that need what a controller does not (see
#   UlogiDebian.cmake);
# - with a run path to the installed libraries only when the library
#   directory is not one the system's loader searches by itself (an install
#   under /opt, say); under /usr the program carries none. The path is an
#   old-style RPATH, which also serves the libraries' own dependencies (the
#   libraries carry no path; a RUNPATH would serve the program's direct
#   dependencies only);
# - with a manual page, section 1, made at build time by help2man from the
#   program's own --help, so the page never disagrees with the program.
#   NAME_LINE is the page's one-line description; MANPAGE_EXTRA a help2man
#   include file with sections --help does not give (exit status, files,
#   environment, see also). Without help2man, or when cross-compiling, no
#   page is made and configure says so.
#
# A new program is one add_executable and one call of this function.
set(ULOGI_MANPAGES_DIR ${CMAKE_BINARY_DIR}/man)

set(_ulogi_libdir_full "${CMAKE_INSTALL_FULL_LIBDIR}")
if(_ulogi_libdir_full IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES OR
   _ulogi_libdir_full IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(ULOGI_PROGRAM_RPATH "")
else()
  set(ULOGI_PROGRAM_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

find_program(ULOGI_HELP2MAN help2man)
find_program(ULOGI_GZIP gzip)
if(CMAKE_CROSSCOMPILING)
  set(ULOGI_MANPAGES OFF)
  message(STATUS "Manual pages: not made when cross-compiling")
elseif(NOT ULOGI_HELP2MAN OR NOT ULOGI_GZIP)
  set(ULOGI_MANPAGES OFF)
  message(STATUS "Manual pages: help2man or gzip not found, no pages are made (install help2man)")
else()
  set(ULOGI_MANPAGES ON)
endif()

function(ulogi_program target)
  cmake_parse_arguments(P "" "NAME_LINE;MANPAGE_EXTRA;COMPONENT" "" ${ARGN})
  if(NOT P_COMPONENT)
    set(P_COMPONENT programs)
  endif()
  set_property(GLOBAL APPEND PROPERTY ULOGI_PROGRAM_COMPONENTS ${P_COMPONENT})
  if(NOT P_NAME_LINE)
    message(FATAL_ERROR "ulogi_program(${target}): NAME_LINE is required for its manual page")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${ULOGI_PROGRAM_RPATH}")
  if(ULOGI_PROGRAM_RPATH AND CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${P_COMPONENT})
  if(NOT ULOGI_MANPAGES)
    return()
  endif()

  set(page ${ULOGI_MANPAGES_DIR}/${target}.1)
  set(extra "")
  set(extra_depends "")
  if(P_MANPAGE_EXTRA)
    get_filename_component(extra_file ${P_MANPAGE_EXTRA} ABSOLUTE)
    set(extra --include=${extra_file})
    set(extra_depends ${extra_file})
  endif()
  # The runtime's settings are cleared, so that a builder's own never show
  # up in the defaults the help prints. help2man dates the page by
  # SOURCE_DATE_EPOCH when the builder sets it.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ULOGI_MANPAGES_DIR}
    COMMAND ${CMAKE_COMMAND} -E env --unset=IPC2_RUNTIME_DIR
            ${ULOGI_HELP2MAN} --no-info --no-discard-stderr
            --name=${P_NAME_LINE} --section=1
            --source=ulogi --version-string=${PROJECT_VERSION}
            ${extra} --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${ULOGI_GZIP} -9nf ${page}
    DEPENDS ${target} ${extra_depends}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}-manpage ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${P_COMPONENT})
endfunction()
