# ulogi_component(NAME <target> EXPORT_MACRO <MACRO> SOURCES ... [DEPENDS ...])
#
# Declares one shared library of the project: hidden visibility, an alias
# <target>::<target> (or iface::<target> for the sibling modules, given as
# NAMESPACE), its public headers under include/ of the calling directory, and
# one export macro <MACRO> that is defined while the library itself builds.
# Every component is installed and exported into the package's target set.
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
  if(C_DEPENDS)
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPENDS})
  endif()
  if(C_PRIVATE_DEPENDS)
    target_link_libraries(${C_NAME} PRIVATE ${C_PRIVATE_DEPENDS})
  endif()
  set_target_properties(${C_NAME} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${C_NAME})
  install(TARGETS ${C_NAME} EXPORT ulogiTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # Remember the namespace so the package config can give the same aliases.
  set_property(GLOBAL APPEND PROPERTY ULOGI_COMPONENT_ALIASES "${C_NAMESPACE}::${C_NAME}=${C_NAME}")
endfunction()
