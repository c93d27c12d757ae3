# ulogi_component(NAME <target> EXPORT_MACRO <MACRO> SOURCES ...
#                 [NAMESPACE <ns>] [INCLUDE_DIR <dir>] [DESCRIPTION <text>]
#                 [DEPENDS ...] [PRIVATE_DEPENDS ...] [EXPORTS <name>...]
#                 [EXPORT_NAME <name>])
#
# Declares one shared library of the project, the one way every library is
# made, installed and packaged:
#
# - hidden visibility, an alias <ns>::<target> (NAMESPACE defaults to the
#   target's name; the sibling modules give iface), one export macro <MACRO>
#   defined while the library itself builds; EXPORT_NAME gives the alias
#   and the file name another last part than the target's (the target
#   ulogi_reporter is ulogi::reporter, libulogi-reporter);
# - public headers under INCLUDE_DIR (default include/ of the calling
#   directory), installed as they lie;
# - the file name libulogi-<target>.so.<major> (libulogi.so for ulogi
#   itself), so that generic names such as libdatetime never land in a
#   system's library directory; the target, its alias and the header paths
#   keep the plain name;
# - on ELF, a version script that exports only the names under the
#   top-level names EXPORTS gives (default: the namespace vorn), in one
#   version node <FILE NAME>_<major>, so instances of standard templates stay
#   inside the library; cmake/UlogiExports.cmake writes it;
# - no run path once installed: the system's loader finds the libraries in
#   its own directories, and a program installed elsewhere carries the path
#   (see UlogiProgram.cmake);
# - installed in the component "runtime" (the shared object and its SONAME
#   link) and "development" (headers, the unversioned link, CMake and
#   pkg-config files); cmake/UlogiPackage.cmake turns components into
#   Debian packages;
# - a pkg-config file <file name>.pc whose Requires are the DEPENDS, so that
#   `pkg-config --libs ulogi` names every library a program needs;
# - exported into the target set <ns>Targets, so the installed CMake package
#   gives it the name <ns>::<target> it has inside this build;
# - recorded for the ABI check (scripts/abi), which needs a baseline
#   abi/<file name>.abi for every library declared here.
#
# A new library of the project is one call of this function; nothing else
# needs to know of it.
include(${CMAKE_CURRENT_LIST_DIR}/UlogiExports.cmake)

function(ulogi_component)
  cmake_parse_arguments(C "" "NAME;EXPORT_MACRO;NAMESPACE;INCLUDE_DIR;DESCRIPTION;EXPORT_NAME"
                        "SOURCES;DEPENDS;PRIVATE_DEPENDS;EXPORTS" ${ARGN})
  if(NOT C_NAMESPACE)
    set(C_NAMESPACE ${C_NAME})
  endif()
  if(NOT C_INCLUDE_DIR)
    set(C_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(NOT C_EXPORTS)
    set(C_EXPORTS vorn)
  endif()
  if(NOT C_DESCRIPTION)
    set(C_DESCRIPTION "${C_NAME} library of the usage-log service")
  endif()
  if(NOT C_EXPORT_NAME)
    set(C_EXPORT_NAME ${C_NAME})
  endif()
  if(C_NAME STREQUAL "ulogi")
    set(file_name ulogi)
  else()
    set(file_name ulogi-${C_EXPORT_NAME})
  endif()

  add_library(${C_NAME} SHARED ${C_SOURCES})
  add_library(${C_NAMESPACE}::${C_EXPORT_NAME} ALIAS ${C_NAME})
  target_compile_definitions(${C_NAME} PRIVATE ${C_EXPORT_MACRO}_BUILDING)
  target_include_directories(${C_NAME} PUBLIC
    $<BUILD_INTERFACE:${C_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The public headers need C++17; a user's target gets it with the library.
  target_compile_features(${C_NAME} PUBLIC cxx_std_17)
  if(C_DEPENDS)
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPENDS})
  endif()
  if(C_PRIVATE_DEPENDS)
    target_link_libraries(${C_NAME} PRIVATE ${C_PRIVATE_DEPENDS})
  endif()
  set_target_properties(${C_NAME} PROPERTIES
    OUTPUT_NAME ${file_name}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${C_EXPORT_NAME}
    INSTALL_RPATH "")
  ulogi_export_only(${C_NAME} ${file_name} ${C_EXPORTS})

  install(TARGETS ${C_NAME} EXPORT ${C_NAMESPACE}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(DIRECTORY ${C_INCLUDE_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  ulogi_pkgconfig_file(${file_name} "${C_DESCRIPTION}" "${C_DEPENDS}" "${C_PRIVATE_DEPENDS}")
  ulogi_export_namespace(${C_NAMESPACE})
  set_property(GLOBAL APPEND PROPERTY ULOGI_LIBRARIES ${C_NAME})
endfunction()

# ulogi_pkgconfig_file(<file name> <description> <depends> <private depends>)
#
# Writes and installs <file name>.pc. Under /usr (the Debian packages) the
# prefix is written as it is, so that pkg-config leaves out the system's
# include and library directories; elsewhere it is found relative to the
# file itself, so that an installed tree may be moved. Dependencies that are
# libraries of this project become Requires (Requires.private for the
# private ones); the thread library becomes -pthread in Libs.private.
function(ulogi_pkgconfig_file file_name description depends private_depends)
  foreach(kind public private)
    set(requires_${kind} "")
    set(list "${depends}")
    if(kind STREQUAL "private")
      set(list "${private_depends}")
    endif()
    foreach(dependency ${list})
      if(dependency STREQUAL "Threads::Threads")
        set(libs_private "-pthread")
        continue()
      endif()
      get_target_property(real ${dependency} ALIASED_TARGET)
      if(NOT real)
        set(real ${dependency})
      endif()
      get_property(libraries GLOBAL PROPERTY ULOGI_LIBRARIES)
      if(NOT real IN_LIST libraries)
        message(FATAL_ERROR "ulogi_component(${file_name}): the dependency ${dependency} is neither a "
                            "library of this project nor the thread library, so its pkg-config file "
                            "cannot name it")
      endif()
      get_target_property(dependency_file ${real} OUTPUT_NAME)
      list(APPEND requires_${kind} ${dependency_file})
    endforeach()
    list(JOIN requires_${kind} " " requires_${kind})
  endforeach()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(prefix_from_pcfiledir "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(prefix_from_pcfiledir "\${pcfiledir}/${up}")
  endif()
  set(PC_NAME ${file_name})
  set(PC_DESCRIPTION "${description}")
  set(PC_PREFIX "${prefix_from_pcfiledir}")
  set(PC_REQUIRES "${requires_public}")
  set(PC_REQUIRES_PRIVATE "${requires_private}")
  set(PC_LIBS_PRIVATE "${libs_private}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ulogi-library.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/${file_name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${file_name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

# ulogi_export_namespace(<namespace>)
#
# Records that the export set <namespace>Targets exists, for
# cmake/UlogiPackage.cmake to install. Sets are recorded in the order their
# first target is declared, which is the order of dependence.
function(ulogi_export_namespace namespace)
  get_property(namespaces GLOBAL PROPERTY ULOGI_EXPORT_NAMESPACES)
  if(NOT namespace IN_LIST namespaces)
    set_property(GLOBAL APPEND PROPERTY ULOGI_EXPORT_NAMESPACES ${namespace})
  endif()
endfunction()
