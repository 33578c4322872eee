# Does with the Windows kit what an author with nothing but the .zip,
# MinGW-w64 and Wine does: packs it with cpack, unpacks it, and with the kit's
# toolchain file as the only setting configures, builds and runs ctest on the
# example filter and on filters built on the standard library (each held to
# every row of filter-check.exe under Wine, load and unload cycles among
# them); builds the example host and runs it on the kit's module and on each
# filter, expecting pixels worked out from what each filter does.
# Usage: cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source tree>
#              -DCPACK=<cpack> -DCTEST=<ctest> -DTRIPLE=<MinGW-w64 triple> -DOBJDUMP=<objdump> -DNM=<nm>
#              -DPREFIX=<Wine prefix> -P check_windows_kit_author.cmake
cmake_minimum_required(VERSION 3.20)

function(run output_variable)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed: ${command}\n${output}")
    endif()
    set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

# The Wine the toolchain file names is plain `wine`: its prefix and quiet
# come from the environment, as they would for an author.
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
set(ENV{DISPLAY} "")
unset(ENV{WAYLAND_DISPLAY})

file(REMOVE_RECURSE "${WORK_DIR}")
file(GLOB manifests_before "${SOURCE_DIR}/install_manifest*.txt")
run(ignored ${CPACK} -G ZIP -B "${WORK_DIR}/packages" --config "${BUILD_DIR}/CPackConfig.cmake")
file(GLOB manifests_after "${SOURCE_DIR}/install_manifest*.txt")
if(NOT manifests_before STREQUAL manifests_after)
    message(FATAL_ERROR "cpack wrote ${manifests_after} into the source tree")
endif()
file(GLOB zip "${WORK_DIR}/packages/*.zip")
get_filename_component(top "${zip}" NAME)
string(REGEX REPLACE "\\.zip$" "" top "${top}")
file(MAKE_DIRECTORY "${WORK_DIR}/unpacked")
run(ignored ${CMAKE_COMMAND} -E chdir "${WORK_DIR}/unpacked" ${CMAKE_COMMAND} -E tar xf "${zip}")
set(kit "${WORK_DIR}/unpacked/${top}")
set(toolchain "${kit}/toolchains/${TRIPLE}.cmake")

# A project configured with the toolchain file alone.
function(build_project source binary)
    run(ignored ${CMAKE_COMMAND} -S "${source}" -B "${binary}" --toolchain "${toolchain}" ${ARGN})
    run(ignored ${CMAKE_COMMAND} --build "${binary}")
endfunction()

# ctest runs filter-check.exe through the Wine the toolchain file found, and
# every test the project declares passes.
function(expect_ctest_passes binary tests)
    run(output ${CTEST} --test-dir "${binary}" --output-on-failure -j 2)
    if(NOT output MATCHES "100% tests passed, 0 tests failed out of ${tests}\n")
        message(FATAL_ERROR "ctest in ${binary}:\n${output}")
    endif()
    message(STATUS "ctest in ${binary}: ${tests} tests passed")
endfunction()

file(COPY "${kit}/examples/grayscale_filter" "${SOURCE_DIR}/tests/kit_filters" DESTINATION "${WORK_DIR}/authors")
build_project("${WORK_DIR}/authors/grayscale_filter" "${WORK_DIR}/grayscale_filter")
expect_ctest_passes("${WORK_DIR}/grayscale_filter" 1)
build_project("${WORK_DIR}/authors/kit_filters" "${WORK_DIR}/kit_filters")
expect_ctest_passes("${WORK_DIR}/kit_filters" 3)

# A filter that allocates (arrays, over-aligned objects) but calls nothing
# that can throw carries none of the C++ runtime's exception machinery: the
# framework's allocation functions replace libstdc++'s, which would bring it.
run(symbols ${NM} "${WORK_DIR}/kit_filters/owned_buffer_filter.dll")
if(symbols MATCHES "__cxa_allocate_exception|emergency_pool")
    message(FATAL_ERROR "owned_buffer_filter.dll links libstdc++'s exception machinery")
endif()

# The host, linked with the author's own linker flags in place of the
# toolchain file's: linking the loader alone makes it static.
build_project("${kit}/examples/host" "${WORK_DIR}/host" -DCMAKE_EXE_LINKER_FLAGS=)
set(host "${WORK_DIR}/host/example_host.exe")
run(imports ${OBJDUMP} -p "${host}")
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imported "${imports}")
foreach(entry IN LISTS imported)
    if(NOT entry MATCHES "DLL Name: (KERNEL32|msvcrt)\\.dll$")
        message(FATAL_ERROR "example_host.exe imports ${entry}, beyond the system's DLLs")
    endif()
endforeach()

# One colour, blue 0, green 128, red 255, in a 64x48 picture: the oval fade
# keeps the centre and whitens the corner; the grayscale filter gives the
# luma, (29 * 0 + 150 * 128 + 77 * 255 + 128) >> 8 = 152; inverting gives
# 255, 127, 0; copying keeps 0, 128, 255; swapping blue and red 255, 128, 0.
function(expect_host_output module)
    execute_process(COMMAND wine "${host}" ${module} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    string(REPLACE "\r" "" output "${output}")
    foreach(line IN LISTS ARGN)
        string(FIND "${output}" "${line}" at)
        if(NOT result EQUAL 0 OR at EQUAL -1)
            message(FATAL_ERROR "example_host.exe ${module}: no line \"${line}\" (status ${result}):\n${output}")
        endif()
    endforeach()
endfunction()
function(after blue green red)
    set(after_lines "after:\n  bottom-left corner (0, 0): blue ${blue}, green ${green}, red ${red}\n  centre (32, 24): blue ${blue}, green ${green}, red ${red}" PARENT_SCOPE)
endfunction()
expect_host_output("" "filter ID 0x53544E43 \"CNTS\""
    "after:\n  bottom-left corner (0, 0): blue 255, green 255, red 255\n  centre (32, 24): blue 0, green 128, red 255")
after(152 152 152)
expect_host_output("${WORK_DIR}/grayscale_filter/grayscale_filter.dll" "filter ID 0x59415247 \"GRAY\"" "${after_lines}")
after(255 127 0)
expect_host_output("${WORK_DIR}/kit_filters/vector_table_filter.dll" "entry \"VECT\"" "${after_lines}")
after(0 128 255)
expect_host_output("${WORK_DIR}/kit_filters/string_name_filter.dll" "entry \"COPY\"" "${after_lines}")
after(255 128 0)
expect_host_output("${WORK_DIR}/kit_filters/owned_buffer_filter.dll" "entry \"SWAP\"" "${after_lines}")
message(STATUS "the kit built and checked four filters and a host that runs them")

# An emulator the author names is the one ctest uses.
find_program(ENV_PROGRAM env REQUIRED)
run(ignored ${CMAKE_COMMAND} -S "${WORK_DIR}/authors/grayscale_filter" -B "${WORK_DIR}/own_emulator"
    --toolchain "${toolchain}" -DCMAKE_CROSSCOMPILING_EMULATOR=${ENV_PROGRAM})
run(tests ${CTEST} --test-dir "${WORK_DIR}/own_emulator" -N -V)
if(NOT tests MATCHES "Test command: +\"?${ENV_PROGRAM}\"? +[^\n]*filter-check\\.exe")
    message(FATAL_ERROR "ctest does not run filter-check.exe through the author's emulator:\n${tests}")
endif()

# Without the toolchain file, find_package stops with a message naming it.
execute_process(COMMAND ${CMAKE_COMMAND} -S "${kit}/examples/host" -B "${WORK_DIR}/host_native"
                        "-DCMAKE_PREFIX_PATH=${kit}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(result EQUAL 0 OR NOT output MATCHES "is a kit for [0-9]+-bit Windows, and this project is configured for [0-9]+-bit Linux\\. .*--toolchain \"${kit}/toolchains/${TRIPLE}\\.cmake\"")
    message(FATAL_ERROR "configuring without the toolchain file gave (status ${result}):\n${output}")
endif()
