# The installed package: the CMake package kyzor_in_veltra (imported targets
# kyzor::in_veltra, kyzor::platform_cmddistributor,
# kyzor::platform_hyarray, kyzor::platform_i18n, kyzor::function_library
# and the program kyzor::demo_host, declared with INSTALL in their modules;
# the function kyzor_add_function_library; kyzor_in_veltra_PROTO_DIR, where
# the .proto files are) and the pkg-config file kyzor_in_veltra.pc (its
# variable protodir). Both work wherever the tree is installed.
if(NOT TARGET kyzor_in_veltra)
  return()
endif()
include(CMakePackageConfigHelpers)

set(_kyzor_cmake_dir ${KYZOR_INSTALL_ARCHIVEDIR}/cmake/kyzor_in_veltra)
install(EXPORT ${KYZOR_INSTALL_EXPORT}
  NAMESPACE kyzor::
  FILE kyzor_in_veltraTargets.cmake
  DESTINATION ${_kyzor_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kyzor_in_veltraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/kyzor_in_veltraConfig.cmake
  INSTALL_DESTINATION ${_kyzor_cmake_dir}
  PATH_VARS KYZOR_INSTALL_PROTODIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/kyzor_in_veltraConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/kyzor_in_veltraConfig.cmake
  ${PROJECT_BINARY_DIR}/package/kyzor_in_veltraConfigVersion.cmake
  DESTINATION ${_kyzor_cmake_dir})
if(TARGET kyzor_function_library)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/KyzorFunctionLibrary.cmake DESTINATION ${_kyzor_cmake_dir})
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/kyzor_in_veltra.pc.in
  ${PROJECT_BINARY_DIR}/package/kyzor_in_veltra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kyzor_in_veltra.pc
  DESTINATION ${KYZOR_INSTALL_ARCHIVEDIR}/pkgconfig)
