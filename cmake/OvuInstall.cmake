# Install rules and an exported package so that another CMake project can
# `find_package(ovu)` and link `ovu::compiler`.
include(CMakePackageConfigHelpers)

install(TARGETS ovu_support ovu_exchange ovu_compiler ovu_planners ovu_inspect ovu_sim
  EXPORT ovuTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY support/include/ exchange/include/ compiler/include/ planners/include/ inspect/include/ sim/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ovu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT ovuTargets NAMESPACE ovu:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovu)

configure_package_config_file(cmake/ovuConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ovuConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovu)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ovuConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ovuConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ovuConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovu)
