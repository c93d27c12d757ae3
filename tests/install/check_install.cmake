# Installs a build tree into a scratch prefix and builds and runs an outside
# project against it, the way a user of the package would.
#
#   cmake -DBUILD_DIR=<build tree> -DSOURCE_DIR=<source tree>
#         -DCONSUMER_DIR=<consumer project> -DWORK_DIR=<scratch dir>
#         -DGENERATOR=<generator> -DMAKE_PROGRAM=<make program>
#         -DCXX_COMPILER=<compiler> [-DCONFIG=<build type>] [-DSANITIZE=<list>]
#         -P check_install.cmake
#
# Steps: install into WORK_DIR/staged; move that to WORK_DIR/prefix, so a
# package that remembers where it was installed fails; reject installed
# CMake and pkg-config files that name the source or build tree; check that every
# installed library is without a run path and resolves its dependencies
# from the prefix; run every installed program
# with --help; configure, build and run the consumer against the
# prefix alone, through its CMake package and through pkg-config; install
# the consumer with its copy of the libraries into
# WORK_DIR/app, remove the prefix and run it from there. Programs run
# without LD_LIBRARY_PATH, so they must find the libraries through their
# run paths. WORK_DIR is removed at the end, also after a failure.
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR SOURCE_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_install.cmake: -D${var}=... is required")
  endif()
endforeach()

set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
set(app ${WORK_DIR}/app)
unset(ENV{LD_LIBRARY_PATH})
set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()

function(fail text)
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "${text}")
endfunction()

# Runs a command; on a nonzero exit fails with its output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 240)
  if(NOT rc STREQUAL "0")
    string(REPLACE ";" " " command "${ARGN}")
    fail("${what} failed (exit ${rc}): ${command}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("installing the build tree" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged} ${config_args})
file(RENAME ${staged} ${prefix})

# The package must describe itself relative to where it lies.
file(GLOB_RECURSE package_files ${prefix}/*.cmake ${prefix}/*.pc)
if(NOT package_files)
  fail("no CMake package files were installed under ${prefix}")
endif()
foreach(file ${package_files})
  file(READ ${file} text)
  foreach(tree ${SOURCE_DIR} ${BUILD_DIR} ${staged})
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("installed file ${file} names ${tree}; the package would only work on this machine")
    endif()
  endforeach()
endforeach()

# Installed libraries carry no run path: the loader finds them and their
# dependencies in its own directories (or the program's).
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM linux+elf)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
file(GLOB libraries LIST_DIRECTORIES false ${prefix}/lib/lib*.so.*.*)
if(NOT libraries)
  fail("no shared libraries were installed under ${prefix}/lib")
endif()
file(GLOB installed_names LIST_DIRECTORIES false RELATIVE ${prefix}/lib ${prefix}/lib/lib*.so*)
foreach(library ${libraries})
  file(READ_ELF ${library} RUNPATH runpath RPATH rpath)
  if(runpath OR rpath)
    fail("the installed ${library} carries a run path '${runpath}${rpath}'; libraries should carry none")
  endif()
  # The package's own libraries it needs must be there in the prefix (the
  # loader finds them through the directory the program or the system
  # gives); whatever else it needs must be on the system. Copies of ours
  # installed elsewhere on the machine do not count.
  execute_process(COMMAND objdump -p ${library} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "0")
    fail("objdump -p ${library} failed")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  foreach(entry ${needed})
    string(REGEX REPLACE "NEEDED +" "" name "${entry}")
    string(STRIP "${name}" name)
    if(name MATCHES "^libulogi" AND NOT name IN_LIST installed_names)
      fail("the installed ${library} needs ${name}, which is not in ${prefix}/lib")
    endif()
  endforeach()
  file(GET_RUNTIME_DEPENDENCIES LIBRARIES ${library} PRE_EXCLUDE_REGEXES "^libulogi"
       UNRESOLVED_DEPENDENCIES_VAR unresolved)
  if(unresolved)
    fail("the installed ${library} needs ${unresolved}, which the system does not have")
  endif()
endforeach()

# Installed programs start from the moved prefix: outside the system's
# library directories they carry the run path to it.
file(GLOB programs ${prefix}/bin/*)
foreach(program ${programs})
  run("running the installed ${program} --help" ${program} --help)
endforeach()

set(configure_args
  -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${CONFIG}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(SANITIZE)
  # Sanitized libraries need the sanitizer runtime in the program too.
  list(APPEND configure_args -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}
       -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} ${configure_args})

file(STRINGS ${consumer_build}/CMakeCache.txt found REGEX "^ulogi_DIR:")
if(NOT found STREQUAL "ulogi_DIR:PATH=${prefix}/lib/cmake/ulogi")
  fail("the consumer found the package elsewhere than in ${prefix}: ${found}")
endif()

run("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build} ${config_args})

foreach(name consumer dus_user reporter_user)
  set(program ${consumer_build}/${name})
  if(NOT EXISTS ${program})
    set(program ${consumer_build}/${CONFIG}/${name})
  endif()
  run("running ${name} in its build tree" ${program})
  string(STRIP "${run_output}" run_output)
  message(STATUS "build tree: ${run_output}")
endforeach()

# The same programs built by hand through pkg-config, which sees only the
# prefix's files: ulogi.pc must name every library (seven) through its
# Requires, ulogi-dus.pc dus alone, ulogi-reporter.pc itself and ulogi's.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found: the pkg-config files are not tried")
else()
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  set(sanitize_flags "")
  if(SANITIZE)
    set(sanitize_flags -fsanitize=${SANITIZE})
  endif()
  foreach(case "consumer;ulogi;main.cpp;7" "dus_user;ulogi-dus;dus_user.cpp;1"
               "reporter_user;ulogi-reporter;reporter_user.cpp;8")
    list(GET case 0 name)
    list(GET case 1 module)
    list(GET case 2 source)
    list(GET case 3 library_count)
    run("asking pkg-config for ${module}" ${PKG_CONFIG} --cflags --libs ${module})
    string(STRIP "${run_output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(libraries ${flags})
    list(FILTER libraries INCLUDE REGEX "^-lulogi")
    list(LENGTH libraries count)
    if(NOT count EQUAL library_count)
      fail("pkg-config --libs ${module} should name ${library_count} libraries of the package, named ${libraries}")
    endif()
    run("building ${name} through pkg-config" ${CXX_COMPILER} -std=c++17 ${sanitize_flags}
        ${CONSUMER_DIR}/${source} ${flags} -Wl,--disable-new-dtags -Wl,-rpath,${prefix}/lib
        -o ${WORK_DIR}/${name}-pc)
    run("running ${name} built through pkg-config" ${WORK_DIR}/${name}-pc)
    string(STRIP "${run_output}" run_output)
    message(STATUS "pkg-config: ${run_output}")
  endforeach()
endif()

# The consumer ships the package's libraries beside its programs; with the
# package itself gone, they must still start.
run("installing the consumer" ${CMAKE_COMMAND} --install ${consumer_build} --prefix ${app} ${config_args})
file(REMOVE_RECURSE ${prefix})
foreach(name consumer dus_user reporter_user)
  run("running the installed ${name}" ${app}/bin/${name})
  string(STRIP "${run_output}" run_output)
  message(STATUS "installed: ${run_output}")
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
