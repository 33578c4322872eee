# Each bridge that is built is a package of its own, depending on the
# runtime package for the module it loads by default.
if(WIN32)
    return()
endif()

# Component, package name, target, summary and description of each bridge.
set(bridge_packages)
if(TARGET filtermodules)
    list(APPEND bridge_packages python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-filtermodules)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_COMPONENT_PYTHON_DISPLAY_NAME "Python module")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Filter modules for Python and NumPy
The Python 3 module filtermodules, which loads any filter module built with
the filter SDK and applies it to NumPy pictures of shape (height, width, 3),
with the pixels the reference host writes.")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${OVAL_FADE_PYTHON_PACKAGE_DEPENDS}")
    # What examples/fade_folder_dask.py needs besides.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-pil, python3-png")
endif()
if(TARGET gstfiltermodule)
    list(APPEND bridge_packages gstreamer)
    set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-filtermodule)
    set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
    set(CPACK_COMPONENT_GSTREAMER_DISPLAY_NAME "GStreamer element")
    set(CPACK_DEBIAN_GSTREAMER_DESCRIPTION "GStreamer element running filter modules on video
The element filtermodule, a video filter that runs any filter module built
with the filter SDK on every frame (by default the oval fade), with the
pixels the reference host writes for that frame as a picture.")
endif()
if(TARGET filter-modules)
    list(APPEND bridge_packages gimp)
    set(CPACK_DEBIAN_GIMP_PACKAGE_NAME gimp-filter-modules)
    set(CPACK_DEBIAN_GIMP_PACKAGE_SECTION graphics)
    set(CPACK_COMPONENT_GIMP_DISPLAY_NAME "GIMP plug-in")
    set(CPACK_DEBIAN_GIMP_DESCRIPTION "GIMP plug-in running filter modules
The plug-in filter-modules, which gives GIMP 2.10 one procedure for every
filter module built with the filter SDK it finds, in the menu Filters >
Filter Modules, with the pixels the reference host writes.")
    set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS "gimp (>= 2.10)")
endif()

foreach(component IN LISTS bridge_packages)
    string(TOUPPER ${component} upper)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    set(CPACK_COMPONENT_${upper}_DEPENDS runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()
