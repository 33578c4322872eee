# The installable kit: the module, the reference host where it is built, the
# SDK headers and a CMake package for hosts and further filter modules; cpack
# wraps it as a .deb on Linux and a .zip on Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/OvalFade)
# Windows looks for a host's modules beside it; elsewhere they live apart.
if(WIN32)
    set(OVAL_FADE_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
else()
    set(OVAL_FADE_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/oval-fade)
endif()

install(TARGETS oval_fade LIBRARY DESTINATION ${OVAL_FADE_INSTALL_MODULEDIR} COMPONENT runtime)
if(TARGET filter-host)
    install(TARGETS filter-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

install(DIRECTORY include/filter_sdk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
install(TARGETS filter_sdk filter_framework EXPORT OvalFadeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT OvalFadeTargets NAMESPACE OvalFade:: DESTINATION ${package_dir} COMPONENT sdk)

configure_package_config_file(cmake/OvalFadeConfig.cmake.in ${PROJECT_BINARY_DIR}/OvalFadeConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OvalFadeConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OvalFadeConfig.cmake ${PROJECT_BINARY_DIR}/OvalFadeConfigVersion.cmake
        DESTINATION ${package_dir} COMPONENT sdk)

set(CPACK_PACKAGE_NAME oval-fade)
set(CPACK_PACKAGE_VENDOR "Oval fade developers")
set(CPACK_PACKAGE_CONTACT "Oval fade developers <oval-fade@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
    find_program(OVAL_FADE_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(OVAL_FADE_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
    endif()
endif()
include(CPack)
