# Installs the CMake package config, so that an outside project can write
#   find_package(ulogi CONFIG REQUIRED)
#   target_link_libraries(app ulogi::ulogi)
# and gets ipc2, dus and the sibling modules along as dependencies, under the
# same alias names as inside this build.
include(CMakePackageConfigHelpers)

set(ULOGI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ulogi)
install(EXPORT ulogiTargets NAMESPACE ulogi_export:: FILE ulogiTargets.cmake DESTINATION ${ULOGI_CMAKE_DIR})

get_property(aliases GLOBAL PROPERTY ULOGI_COMPONENT_ALIASES)
set(ULOGI_ALIAS_LINES "")
foreach(entry ${aliases})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 alias)
  list(GET pair 1 target)
  string(APPEND ULOGI_ALIAS_LINES
    "if(NOT TARGET ${alias})\n  add_library(${alias} INTERFACE IMPORTED)\n  set_target_properties(${alias} PROPERTIES INTERFACE_LINK_LIBRARIES ulogi_export::${target})\nendif()\n")
endforeach()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ulogiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ulogiConfig.cmake INSTALL_DESTINATION ${ULOGI_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ulogiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ulogiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ulogiConfigVersion.cmake
  DESTINATION ${ULOGI_CMAKE_DIR})
