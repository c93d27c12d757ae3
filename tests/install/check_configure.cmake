# Configures the project the ways a builder without our test frameworks,
# or with a standard of their own, would, and checks what configure says
# and chooses. Configures only; nothing is built.
#
#   cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch dir>
#         -DGENERATOR=<generator> -DCXX_COMPILER=<compiler> -P check_configure.cmake
#
# Cases: GoogleTest and Google Benchmark absent (hidden from find_package)
# with C++20 asked for: configure succeeds, says that tests and benchmarks
# are not built, defines no test, and compiles with -std=c++20; C++14
# asked for: configure fails, naming the standard needed. WORK_DIR is
# removed at the end, also after a failure.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_configure.cmake: -D${var}=... is required")
  endif()
endforeach()

function(fail text)
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "${text}")
endfunction()

# configure(<case> <expected exit: 0 or nonzero> <args>...): sets output.
function(configure name expect_success)
  set(build ${WORK_DIR}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
                          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
  if(expect_success AND NOT rc STREQUAL "0")
    fail("configure '${name}' failed (exit ${rc}):\n${out}\n${err}")
  elseif(NOT expect_success AND rc STREQUAL "0")
    fail("configure '${name}' should have failed but succeeded:\n${out}")
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_text name text)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    fail("configure '${name}' should say \"${text}\"; it said:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})

configure(no-frameworks TRUE -DCMAKE_CXX_STANDARD=20
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
expect_text(no-frameworks "Tests: GoogleTest not found, the test suites are not built")
expect_text(no-frameworks "Benchmarks: Google Benchmark not found, no benchmark is built")
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/no-frameworks -N
                OUTPUT_VARIABLE tests)
if(NOT tests MATCHES "Total Tests: 0")
  fail("without GoogleTest no test should be defined; ctest -N says:\n${tests}")
endif()
file(READ ${WORK_DIR}/no-frameworks/compile_commands.json commands)
string(REGEX MATCHALL "-std=[a-z+0-9]+" standards "${commands}")
list(REMOVE_DUPLICATES standards)
if(NOT standards STREQUAL "-std=c++20")
  fail("with CMAKE_CXX_STANDARD=20 every unit should compile with -std=c++20; found ${standards}")
endif()

configure(cxx14 FALSE -DCMAKE_CXX_STANDARD=14)
expect_text(cxx14 "ulogi needs C++17 or later; CMAKE_CXX_STANDARD is 14")

file(REMOVE_RECURSE ${WORK_DIR})
