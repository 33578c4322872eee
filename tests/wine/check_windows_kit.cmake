# Packs the Windows kit with cpack, checks that the .zip holds exactly the
# module, the programs, the SDK headers and libraries, the CMake package, its
# toolchain file and its documents, then unpacks
# it and runs the kit's filter-host.exe under Wine on the module beside it.
# Usage: cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source tree>
#              -DCPACK=<cpack> -DRUNNER=<run.sh> -DPREFIX=<Wine prefix> -DTRIPLE=<MinGW-w64 triple>
#              -P check_windows_kit.cmake
cmake_minimum_required(VERSION 3.20)

function(run output_variable)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed: ${command}\n${output}")
    endif()
    set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
run(ignored ${CPACK} -G ZIP -B "${WORK_DIR}/packages" --config "${BUILD_DIR}/CPackConfig.cmake")
file(GLOB zip "${WORK_DIR}/packages/*.zip")
list(LENGTH zip zips)
if(NOT zips EQUAL 1)
    message(FATAL_ERROR "cpack made ${zips} .zip files in ${WORK_DIR}/packages")
endif()
get_filename_component(top "${zip}" NAME)
string(REGEX REPLACE "\\.zip$" "" top "${top}")

run(listing ${CMAKE_COMMAND} -E tar tf "${zip}")
string(REGEX MATCHALL "[^\n]+" entries "${listing}")
set(held "")
foreach(entry IN LISTS entries)
    if(entry MATCHES "^[^/]+/(.*[^/])$")
        list(APPEND held "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(SORT held)

# The runtime (the module, filter-host, filter-check) and the parts a module
# or host author builds with (headers, framework, loader, CMake package,
# examples, documents), as in the Debian packages, with the toolchain file
# of the kit's width and a README of its own.
file(GLOB headers RELATIVE "${SOURCE_DIR}/include" "${SOURCE_DIR}/include/filter_sdk/*.h")
list(TRANSFORM headers PREPEND include/)
file(GLOB_RECURSE examples RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/examples/*")
# The Python examples belong to the Python bridge, which Windows has not.
list(FILTER examples EXCLUDE REGEX "^examples/python/")
set(expected bin/filter-check.exe bin/filter-host.exe bin/oval_fade.dll include/filter_host/filter_module.h
             lib/libfilter_framework.a lib/libfilter_host_loader.a ${headers} ${examples}
             README.md copyright.txt docs/writing-a-filter.md docs/writing-a-host.md
             toolchains/mingw-w64-common.cmake toolchains/${TRIPLE}.cmake)
foreach(file FilterSdkModule.cmake OvalFadeConfig.cmake OvalFadeConfigVersion.cmake OvalFadeTargets.cmake
             OvalFadeTargets-release.cmake filter_module.def filter_module.map)
    list(APPEND expected lib/cmake/OvalFade/${file})
endforeach()
list(SORT expected)
if(NOT held STREQUAL expected)
    message(FATAL_ERROR "the kit holds\n  ${held}\nnot\n  ${expected}")
endif()
list(JOIN held "\n  " shown)
message(STATUS "${zip} holds:\n  ${shown}")

file(MAKE_DIRECTORY "${WORK_DIR}/unpacked")
run(ignored ${CMAKE_COMMAND} -E chdir "${WORK_DIR}/unpacked" ${CMAKE_COMMAND} -E tar xf "${zip}")
set(kit_host "${WORK_DIR}/unpacked/${top}/bin/filter-host.exe")
run(info ${RUNNER} ${PREFIX} "${kit_host}" --info)
if(NOT info MATCHES "\\\\bin\\\\oval_fade\\.dll\r?\nfilter ID: 0x53544E43 \"CNTS\"")
    message(FATAL_ERROR "the kit's filter-host.exe did not load the kit's module:\n${info}")
endif()
run(ignored ${RUNNER} ${PREFIX} "${kit_host}" "${SOURCE_DIR}/samples/sample.png" "${WORK_DIR}/faded.png")
if(NOT EXISTS "${WORK_DIR}/faded.png")
    message(FATAL_ERROR "the kit's filter-host.exe wrote no faded picture")
endif()
message(STATUS "the kit's filter-host.exe faded the sample with the kit's module")
