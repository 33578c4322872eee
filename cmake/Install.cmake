# The installable kit, in two components: `runtime` (the module, filter-host
# and filter-check) and `sdk` (headers, framework, loader, the CMake package
# and the example projects). cpack wraps them as two .deb packages on Linux
# and one .zip on Windows.
#
# Debian keeps libraries in the multiarch folder (lib/x86_64-linux-gnu);
# GNUInstallDirs picks it only for an install prefix of /usr, so a package
# built from a tree configured for /usr/local would miss it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/OvalFade)
# Windows looks for a host's modules beside it; elsewhere they live apart.
if(WIN32)
    set(OVAL_FADE_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
else()
    set(OVAL_FADE_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/oval-fade)
endif()
set(OVAL_FADE_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/oval-fade/examples)
set(OVAL_FADE_MODULE_FILE_NAME oval_fade${CMAKE_SHARED_MODULE_SUFFIX})

set(runtime_targets oval_fade filter-check)
if(TARGET filter-host)
    list(APPEND runtime_targets filter-host)
endif()
install(TARGETS ${runtime_targets} EXPORT OvalFadeTargets
        LIBRARY DESTINATION ${OVAL_FADE_INSTALL_MODULEDIR} COMPONENT runtime
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY include/filter_sdk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
install(FILES host/filter_module.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/filter_host COMPONENT sdk)
install(TARGETS filter_sdk filter_framework filter_host_loader EXPORT OvalFadeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT OvalFadeTargets NAMESPACE OvalFade:: DESTINATION ${package_dir} COMPONENT sdk)
install(DIRECTORY examples/ DESTINATION ${OVAL_FADE_INSTALL_EXAMPLESDIR} COMPONENT sdk)

configure_package_config_file(cmake/OvalFadeConfig.cmake.in ${PROJECT_BINARY_DIR}/OvalFadeConfig.cmake
                              INSTALL_DESTINATION ${package_dir}
                              PATH_VARS OVAL_FADE_INSTALL_MODULEDIR OVAL_FADE_INSTALL_EXAMPLESDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OvalFadeConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OvalFadeConfig.cmake ${PROJECT_BINARY_DIR}/OvalFadeConfigVersion.cmake
              cmake/FilterSdkModule.cmake cmake/filter_module.map cmake/filter_module.def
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
