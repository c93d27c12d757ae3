# Checks that every library of the project exports only the project's own
# names: none of the standard library's (std::, __gnu_cxx::), which the
# library's headers would otherwise mark visible in every instance of a
# standard template the library makes, and which would then be part of its
# ABI. Each library also carries its version node (ULOGI_..._1).
#
#   cmake -DLIBRARIES=<the build's ulogi-libraries.txt> -DNM=<nm> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARIES NM)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports.cmake: -D${var}=... is required")
  endif()
endforeach()

file(STRINGS ${LIBRARIES} lines)
if(NOT lines)
  message(FATAL_ERROR "${LIBRARIES} lists no library")
endif()
# Mangled names of the standard library's own entities: members, type
# information, virtual tables, guards and local statics under std (St, or
# an abbreviation such as Sa, Ss) or __gnu_cxx.
set(foreign "^_Z(N|NK|TI|TS|TV|TT|GV|GVZN|ZN|ZNK|Thn[0-9]+_N|Tv[0-9_n]+N)?(St|S[abdios]|9__gnu_cxx)")
set(failures "")
foreach(line ${lines})
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 library)
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${library}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "${NM} -D ${library} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
  set(node_found FALSE)
  string(TOUPPER "${name}" node)
  string(REPLACE "-" "_" node "${node}")
  foreach(symbol ${symbols})
    string(REGEX REPLACE " .*" "" symbol "${symbol}")
    if(symbol MATCHES "^${node}_[0-9]+$")
      set(node_found TRUE)
    elseif(symbol MATCHES "${foreign}")
      string(APPEND failures "  ${name}: ${symbol}\n")
    endif()
  endforeach()
  if(NOT node_found)
    string(APPEND failures "  ${name}: no version node ${node}_<major> (is it linked with its version script?)\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "libraries export names that are not the project's own:\n${failures}")
endif()
