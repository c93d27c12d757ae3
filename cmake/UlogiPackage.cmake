# Installs the CMake package config, so that an outside project can write
#   find_package(ulogi CONFIG REQUIRED)
#   target_link_libraries(app ulogi::ulogi)
# and gets ipc2, dus and the sibling modules along as dependencies, under the
# same names as inside this build: ulogi::ulogi, ipc2::ipc2, dus::dus and
# iface::<module>. Each namespace is one export set with its own targets
# file; the config includes them in the order of dependence, because a
# targets file checks that the targets it refers to from other sets exist.
include(CMakePackageConfigHelpers)

set(ULOGI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ulogi)
get_property(ULOGI_EXPORT_NAMESPACES GLOBAL PROPERTY ULOGI_EXPORT_NAMESPACES)
foreach(namespace ${ULOGI_EXPORT_NAMESPACES})
  install(EXPORT ${namespace}Targets NAMESPACE ${namespace}:: FILE ${namespace}Targets.cmake
          DESTINATION ${ULOGI_CMAKE_DIR} COMPONENT development)
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ulogiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ulogiConfig.cmake INSTALL_DESTINATION ${ULOGI_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ulogiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ulogiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ulogiConfigVersion.cmake
  DESTINATION ${ULOGI_CMAKE_DIR} COMPONENT development)

# The list of the project's libraries for the ABI check (scripts/abi):
# one line "<file name> <path of the built library>" each.
get_property(ULOGI_LIBRARIES GLOBAL PROPERTY ULOGI_LIBRARIES)
set(ULOGI_LIBRARY_LINES "")
foreach(library ${ULOGI_LIBRARIES})
  string(APPEND ULOGI_LIBRARY_LINES "$<TARGET_FILE_BASE_NAME:${library}> $<TARGET_FILE:${library}>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ulogi-libraries.txt CONTENT "${ULOGI_LIBRARY_LINES}")
