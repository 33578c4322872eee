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
# Debian keeps a package's examples with its documentation.
if(WIN32)
    set(OVAL_FADE_INSTALL_EXAMPLESDIR examples)
else()
    set(OVAL_FADE_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/doc/oval-fade-dev/examples)
endif()
set(OVAL_FADE_MODULE_FILE_NAME oval_fade${CMAKE_SHARED_MODULE_SUFFIX})

set(runtime_targets oval_fade filter-check)
if(TARGET filter-host)
    list(APPEND runtime_targets filter-host)
endif()
install(TARGETS ${runtime_targets} EXPORT OvalFadeTargets
        LIBRARY DESTINATION ${OVAL_FADE_INSTALL_MODULEDIR} COMPONENT runtime
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY include/filter_sdk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
install(DIRECTORY include/filter_host DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
install(TARGETS filter_sdk filter_framework filter_host_loader EXPORT OvalFadeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT OvalFadeTargets NAMESPACE OvalFade:: DESTINATION ${package_dir} COMPONENT sdk)
# The Python examples go with the Python bridge.
install(DIRECTORY examples/ DESTINATION ${OVAL_FADE_INSTALL_EXAMPLESDIR} COMPONENT sdk PATTERN python EXCLUDE)
# The authors' documents; a Windows kit also explains itself in a README and
# carries the copyright, which Debian keeps in each package's folder.
if(WIN32)
    set(OVAL_FADE_INSTALL_DOCSDIR docs)
    install(FILES docs/kit-readme.md DESTINATION . RENAME README.md COMPONENT sdk)
    install(FILES cmake/debian/copyright DESTINATION . RENAME copyright.txt COMPONENT runtime)
else()
    set(OVAL_FADE_INSTALL_DOCSDIR ${CMAKE_INSTALL_DATADIR}/doc/oval-fade-dev)
endif()
# The guides link the headers as they stand beside docs/ in the source tree
# and in a Windows kit; installed elsewhere, the links are made to lead from
# the guides' folder to the installed headers.
file(RELATIVE_PATH headers_from_docs /root/${OVAL_FADE_INSTALL_DOCSDIR} /root/${CMAKE_INSTALL_INCLUDEDIR})
set(author_guides "")
foreach(guide writing-a-filter.md writing-a-host.md)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/${guide})
    file(READ ${PROJECT_SOURCE_DIR}/docs/${guide} text)
    string(REPLACE "](../include/" "](${headers_from_docs}/" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/guides/${guide} "${text}")
    list(APPEND author_guides ${PROJECT_BINARY_DIR}/guides/${guide})
endforeach()
install(FILES ${author_guides} DESTINATION ${OVAL_FADE_INSTALL_DOCSDIR} COMPONENT sdk)
# The toolchain file of the kit's width, with what it includes.
if(OVAL_FADE_MINGW_TRIPLE)
    install(FILES cmake/toolchains/mingw-w64-common.cmake cmake/toolchains/${OVAL_FADE_MINGW_TRIPLE}.cmake
            DESTINATION toolchains COMPONENT sdk)
endif()

math(EXPR OVAL_FADE_KIT_BITS "8 * ${CMAKE_SIZEOF_VOID_P}")
configure_package_config_file(cmake/OvalFadeConfig.cmake.in ${PROJECT_BINARY_DIR}/OvalFadeConfig.cmake
                              INSTALL_DESTINATION ${package_dir}
                              PATH_VARS OVAL_FADE_INSTALL_MODULEDIR OVAL_FADE_INSTALL_EXAMPLESDIR)
# A Windows kit's config checks the width itself, so that a project
# configured without the kit's toolchain hears why instead of "not accepted".
if(WIN32)
    set(version_width ARCH_INDEPENDENT)
else()
    set(version_width "")
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OvalFadeConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ${version_width})
install(FILES ${PROJECT_BINARY_DIR}/OvalFadeConfig.cmake ${PROJECT_BINARY_DIR}/OvalFadeConfigVersion.cmake
              cmake/FilterSdkModule.cmake cmake/filter_module.map cmake/filter_module.def
        DESTINATION ${package_dir} COMPONENT sdk)

# Debian wants a copyright file and a compressed changelog in each package's
# documentation folder.
if(NOT WIN32)
    set(debian_dir ${PROJECT_SOURCE_DIR}/cmake/debian)
    find_program(OVAL_FADE_GZIP gzip REQUIRED)
    execute_process(COMMAND ${OVAL_FADE_GZIP} -9 -n -c ${debian_dir}/changelog
                    OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debian_dir}/changelog)
    set(manual_pages filter-check.1)
    if(TARGET filter-host)
        list(APPEND manual_pages filter-host.1)
    endif()
    set(manual_dir ${PROJECT_SOURCE_DIR}/docs/man)
    foreach(page IN LISTS manual_pages)
        execute_process(COMMAND ${OVAL_FADE_GZIP} -9 -n -c ${manual_dir}/${page}
                        OUTPUT_FILE ${PROJECT_BINARY_DIR}/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manual_dir}/${page})
        install(FILES ${PROJECT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
    endforeach()
    foreach(component_and_package "runtime;oval-fade" "sdk;oval-fade-dev")
        list(GET component_and_package 0 component)
        list(GET component_and_package 1 package)
        install(FILES ${debian_dir}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    endforeach()
endif()

set(CPACK_PACKAGE_NAME oval-fade)
set(CPACK_PACKAGE_VENDOR "Oval fade developers")
set(OVAL_FADE_PACKAGE_MAINTAINER "Oval fade developers <oval-fade@example.org>" CACHE STRING
    "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${OVAL_FADE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime sdk)
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "Module and programs")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "the oval fade module, filter-host and filter-check")
set(CPACK_COMPONENT_SDK_DISPLAY_NAME "Filter SDK")
set(CPACK_COMPONENT_SDK_DESCRIPTION "SDK headers, framework, module loader, CMake package and examples")
set(CPACK_COMPONENT_SDK_DEPENDS runtime)
# Directories in the packages are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
    set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
else()
    # Two packages, oval-fade and oval-fade-dev, each with its binaries
    # stripped and their debug symbols in a -dbgsym package beside it. Each
    # description's first line is its synopsis; CPack puts any summary but
    # its own default before both, so the summary is left at that default.
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")  # CPack's default, never prepended
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
    set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME oval-fade)
    set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Oval fade filter module, reference host and conformance checker
A plug-in module for host image applications that fades a picture into a
white oval frame, with filter-host, which fades PNG, JPEG and BMP files
with it, and filter-check, which holds any filter module to the contract
of the filter SDK.")
    set(CPACK_DEBIAN_SDK_PACKAGE_NAME oval-fade-dev)
    set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_SDK_DESCRIPTION "Filter SDK for writing and hosting filter modules
The headers that state the contract between hosts and filter modules, the
common filter framework, the loader a host uses, a CMake package with
filter_sdk_add_module to build a module, and an example host and filter.")
    find_program(OVAL_FADE_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(OVAL_FADE_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
    endif()
endif()
