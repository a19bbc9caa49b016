include(CMakePackageConfigHelpers)

install(TARGETS pulsegram EXPORT pulsegramTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pulsegram ${PULSEGRAM_GENERATED_INCLUDE_DIR}/pulsegram
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(PULSEGRAM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pulsegram)
install(EXPORT pulsegramTargets NAMESPACE pulsegram:: DESTINATION ${PULSEGRAM_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pulsegramConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pulsegramConfig.cmake INSTALL_DESTINATION ${PULSEGRAM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pulsegramConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pulsegramConfig.cmake ${PROJECT_BINARY_DIR}/pulsegramConfigVersion.cmake
  DESTINATION ${PULSEGRAM_CMAKE_DIR})

# pkg-config: a static library's consumers link its dependencies as well; a shared one links
# them itself (they stay private, for a fully static link).
if(BUILD_SHARED_LIBS)
  set(PULSEGRAM_PC_REQUIRES Requires.private)
  set(PULSEGRAM_PC_LIBS "")
else()
  set(PULSEGRAM_PC_REQUIRES Requires)
  set(PULSEGRAM_PC_LIBS " -pthread")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/pulsegram.pc.in ${PROJECT_BINARY_DIR}/pulsegram.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pulsegram.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
