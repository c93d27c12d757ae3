# ulogi_component(NAME <target> EXPORT_MACRO <MACRO> SOURCES ... [DEPENDS ...])
#
# Declares one shared library of the project: hidden visibility, an alias
# <target>::<target> (or iface::<target> for the sibling modules, given as
# NAMESPACE), its public headers under include/ of the calling directory, and
# one export macro <MACRO> that is defined while the library itself builds.
# Every component is installed and exported into the target set of its
# namespace, <NAMESPACE>Targets, so the installed package gives it the same
# name <NAMESPACE>::<target> as the alias has inside this build.
function(ulogi_component)
  cmake_parse_arguments(C "" "NAME;EXPORT_MACRO;NAMESPACE" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT C_NAMESPACE)
    set(C_NAMESPACE ${C_NAME})
  endif()
  add_library(${C_NAME} SHARED ${C_SOURCES})
  add_library(${C_NAMESPACE}::${C_NAME} ALIAS ${C_NAME})
  target_compile_definitions(${C_NAME} PRIVATE ${C_EXPORT_MACRO}_BUILDING)
  target_include_directories(${C_NAME} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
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
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${C_NAME})
  install(TARGETS ${C_NAME} EXPORT ${C_NAMESPACE}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  ulogi_export_namespace(${C_NAMESPACE})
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
