# Installing the shared library for other programs: headers under
# include/qzopensdk/, libqzopensdk.so with a versioned SONAME, a pkg-config
# file and a CMake package (qzopensdk::qzopensdk).
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

function(qz_install_sdk)
  set_target_properties(qzopensdk PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  set(api_include ${QZ_SOURCE_ROOT}/sdk/api/include/api)
  install(TARGETS qzopensdk EXPORT qzopensdkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${api_include}/qzopensdk.h ${api_include}/qzopensdk_class.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qzopensdk)

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qzopensdk)
  install(EXPORT qzopensdkTargets NAMESPACE qzopensdk:: DESTINATION ${cmake_dir})
  configure_package_config_file(${QZ_SOURCE_ROOT}/cmake/qzopensdkConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qzopensdkConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/qzopensdkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/qzopensdkConfig.cmake ${CMAKE_BINARY_DIR}/qzopensdkConfigVersion.cmake
    DESTINATION ${cmake_dir})

  # The prefix is found from the file's own place, so `cmake --install --prefix` anywhere works.
  file(RELATIVE_PATH QZ_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" QZ_PC_TO_PREFIX "${QZ_PC_TO_PREFIX}")
  configure_file(${QZ_SOURCE_ROOT}/cmake/qzopensdk.pc.in ${CMAKE_BINARY_DIR}/qzopensdk.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/qzopensdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
