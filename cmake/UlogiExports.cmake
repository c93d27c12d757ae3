# ulogi_export_only(<target> <file name> <top-level name>...)
#
# On ELF platforms, links <target> with a version script that exports only
# the symbols under the given top-level C++ names (namespaces, classes or
# free functions of the global namespace) and makes every other symbol
# local. Hidden visibility already keeps the project's internals in; the
# script also keeps in what the standard library's headers mark visible,
# such as the instances of std::vector or std::shared_ptr the library
# makes, which would otherwise become part of its ABI.
#
# The patterns are on mangled names, since a demangled template function
# starts with its return type (the script's C++ patterns could not tell
# "bool vorn::f<T>()" from a std function taking a vorn type). For a name N
# of length L they cover: N's members and nested names (_ZN<L>N, _ZNK<L>N),
# a free function N (_Z<L>N), the type information, virtual tables, VTTs
# and thunks of N's classes, and the guard variables and local statics of
# its functions. All symbols go into one version node <FILE NAME>_<major>
# (e.g. ULOGI_IPC2_1).
#
# Elsewhere (Windows DLLs) the export macros alone decide, and nothing is
# added.
function(ulogi_export_only target file_name)
  if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    return()
  endif()
  set(patterns "")
  foreach(name ${ARGN})
    string(LENGTH "${name}" length)
    set(n "${length}${name}")
    foreach(form _Z${n} _ZN${n} _ZNK${n} _ZTI${n} _ZTS${n} _ZTIN${n} _ZTSN${n} _ZTVN${n} _ZTTN${n}
                 _ZThn*_N${n} _ZThn*_NK${n} _ZTv*_N${n} _ZTv*_NK${n} _ZZN${n} _ZZNK${n} _ZGVN${n}
                 _ZGVZN${n} _ZGVZNK${n})
      string(APPEND patterns "    ${form}*;\n")
    endforeach()
  endforeach()
  string(TOUPPER "${file_name}_${PROJECT_VERSION_MAJOR}" node)
  string(REPLACE "-" "_" node "${node}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${file_name}.map)
  file(WRITE ${script}.new "/* Written by cmake/UlogiExports.cmake. */\n${node} {\n  global:\n${patterns}  local:\n    *;\n};\n")
  file(COPY_FILE ${script}.new ${script} ONLY_IF_DIFFERENT)
  file(REMOVE ${script}.new)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
