include(CMakePackageConfigHelpers)

install(TARGETS nuv EXPORT NuvTargets COMPONENT Development)
install(EXPORT NuvTargets NAMESPACE Nuv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nuv
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NuvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NuvConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nuv)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NuvConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NuvConfig.cmake ${PROJECT_BINARY_DIR}/NuvConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nuv COMPONENT Development)
