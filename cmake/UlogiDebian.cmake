# Debian packages of the project, made by CPack from the install components
# (scripts/package runs it on a build configured for /usr):
#
# | component   | package          | holds |
# |-------------|------------------|-------|
# | runtime     | libulogi<major>  | the shared libraries and their SONAME links |
# | development | libulogi-dev     | headers, the unversioned links, CMake and pkg-config files |
# | programs    | usagelog         | the programs, their manual pages, whatever else tools/ installs (the service unit) |
# | fleet       | usagelog-fleet   | the fleet's programs (usagelog-ship, usagelog-collect), when they are built |
#
# A library declared with ulogi_component() and a program declared with
# ulogi_program() land in the right package by themselves; anything else
# names its COMPONENT (tools/ defaults to programs). scripts/package fails
# when something is installed without a component, as it would be left out
# of every package.
#
# The libraries' package carries a shlibs file and the ldconfig trigger;
# the others depend on it at exactly this version, and on the system's
# libraries as dpkg-shlibdeps finds them. Each package has the copyright
# file and changelog under /usr/share/doc/<package>.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(ULOGI_MAINTAINER "ulogi developers <ulogi@example.org>")
set(ULOGI_DEBIAN_PACKAGES
  runtime libulogi${PROJECT_VERSION_MAJOR} libs
    "interface library of the usage-log service, with its IPC runtime"
    "The shared libraries that client processes of a printing system's controller\nload to report usage data to the usage-log server, and that the server loads\nto receive them: libulogi, the queued reporter ulogi-reporter, the IPC\nruntime ulogi-ipc2, the diagnostics library ulogi-dus and the interface\nmodules ulogi-datetime, ulogi-licenses, ulogi-logmonitor and\nulogi-systemconfig."
  development libulogi-dev libdevel
    "interface library of the usage-log service - development files"
    "Headers, CMake package (find_package(ulogi)) and pkg-config files (ulogi,\nulogi-ipc2, ...) for building programs that report usage data to the\nusage-log server, or serve it. The headers need C++17."
  programs usagelog misc
    "usage-log server and its command-line tools"
    "usagelog-server stores every usage report that the processes of a\nprinting system's controller send into a SQLite database,\nusagelog-report sends reports from the command line and usagelog-query\nreads the stored ones back."
  fleet usagelog-fleet misc
    "usage-log service - shipping reports to a central database"
    "usagelog-ship sends the reports a controller's usage-log server stored to\na NATS JetStream stream, usagelog-collect takes them from the stream into\na central PostgreSQL database. Kept apart from usagelog, as a controller\nneeds neither NATS nor PostgreSQL for itself.")

string(TIMESTAMP ULOGI_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(ULOGI_GZIP gzip)
if(ULOGI_GZIP)
  execute_process(COMMAND ${ULOGI_GZIP} -9nf ${CMAKE_BINARY_DIR}/packaging/changelog RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of ${CMAKE_BINARY_DIR}/packaging/changelog failed")
  endif()
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL "")
set(ULOGI_PACKAGE_NAMES "")
# A program package whose component no program uses (fleet, when its
# programs are not built) is left out.
get_property(program_components GLOBAL PROPERTY ULOGI_PROGRAM_COMPONENTS)
list(LENGTH ULOGI_DEBIAN_PACKAGES count)
math(EXPR rest "${count} % 5")
if(NOT rest EQUAL 0)
  message(FATAL_ERROR "ULOGI_DEBIAN_PACKAGES has ${count} fields, not five per package "
                      "(a ';' in a description splits it)")
endif()
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 5)
  math(EXPR i_package "${i} + 1")
  math(EXPR i_section "${i} + 2")
  math(EXPR i_summary "${i} + 3")
  math(EXPR i_text "${i} + 4")
  list(GET ULOGI_DEBIAN_PACKAGES ${i} component)
  list(GET ULOGI_DEBIAN_PACKAGES ${i_package} package)
  list(GET ULOGI_DEBIAN_PACKAGES ${i_section} section)
  list(GET ULOGI_DEBIAN_PACKAGES ${i_summary} summary)
  list(GET ULOGI_DEBIAN_PACKAGES ${i_text} text)
  if(component STREQUAL "fleet" AND NOT component IN_LIST program_components)
    continue()
  endif()
  string(TOUPPER ${component} COMPONENT)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(APPEND ULOGI_PACKAGE_NAMES "${package}\n")
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${COMPONENT}_DESCRIPTION "${summary}\n${text}")
  if(NOT component STREQUAL "runtime")
    set(CPACK_COMPONENT_${COMPONENT}_DEPENDS runtime)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(ULOGI_GZIP)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()

# The packages this build makes, for scripts/package to check.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/packages.txt "${ULOGI_PACKAGE_NAMES}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulogi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ulogi developers")
set(CPACK_PACKAGE_CONTACT "${ULOGI_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ulogi)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ULOGI_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by dpkg's ldconfig trigger; CPack would
# otherwise write maintainer scripts that call ldconfig themselves.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/libulogi/triggers
  ${PROJECT_SOURCE_DIR}/packaging/libulogi/postinst
  ${PROJECT_SOURCE_DIR}/packaging/libulogi/postrm)
# dpkg-shlibdeps looks up the project's own libraries in the build tree;
# the dependency on their package is the component dependency above.
set(private_dirs "")
get_property(libraries GLOBAL PROPERTY ULOGI_LIBRARIES)
foreach(library ${libraries})
  get_target_property(dir ${library} BINARY_DIR)
  list(APPEND private_dirs ${dir})
endforeach()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${private_dirs})
# The programs' package makes the service's user on installation.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/usagelog/postinst)
include(CPack)
