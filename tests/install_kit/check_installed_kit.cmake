# Installs the build tree into a fresh prefix, builds the consumer project
# against that prefix alone, and runs its host on the installed module and on
# the consumer's own filter module; then builds the examples the kit installs,
# runs the example host on the installed module and on the example filter, and
# the example filter's own test (filter-check from the kit); and builds the
# filters written on the standard library (KIT_FILTERS) and runs their tests,
# every row of filter-check on each.
# Usage: cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DCONSUMER=<source>
#              -DKIT_FILTERS=<source> -DGENERATOR=<generator> -DCXX=<compiler>
#              -DMODULE_NAME=<file name> -DMODULE_SUFFIX=<.so or .dll> -P check_installed_kit.cmake

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed: ${command}\n${output}")
    endif()
    message(STATUS "${output}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
run(${CMAKE_COMMAND} -S "${CONSUMER}" -B "${WORK_DIR}/build" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")

# Every link of the installed guides leads to a file the kit installs.
file(GLOB_RECURSE guides "${prefix}/*writing-a-*.md")
list(LENGTH guides guide_count)
if(NOT guide_count EQUAL 2)
    message(FATAL_ERROR "the kit holds ${guide_count} of the 2 guides: ${guides}")
endif()
foreach(guide IN LISTS guides)
    file(READ "${guide}" text)
    get_filename_component(guide_folder "${guide}" DIRECTORY)
    # Brackets and semicolons would split CMake's lists where the text does not.
    string(REPLACE "](" "<link>" text "${text}")
    string(REGEX REPLACE "[][;]" " " text "${text}")
    string(REGEX MATCHALL "<link>[^)# ]+" links "${text}")
    foreach(link IN LISTS links)
        string(SUBSTRING "${link}" 6 -1 target)
        if(NOT target MATCHES "^[a-z]+:" AND NOT EXISTS "${guide_folder}/${target}")
            message(FATAL_ERROR "${guide} links ${target}, which the kit does not hold")
        endif()
    endforeach()
endforeach()

file(GLOB_RECURSE installed_module "${prefix}/*/${MODULE_NAME}")
if(NOT installed_module)
    message(FATAL_ERROR "the kit holds no ${MODULE_NAME}")
endif()
# 4x4 black: the oval fade keeps pixel (2, 2), the inverting filter whitens it.
run("${WORK_DIR}/build/kit_host" "${installed_module}" CNTS 0
    "${WORK_DIR}/build/invert_filter${MODULE_SUFFIX}" INVT 255)

# The examples, as a reader of docs/writing-a-filter.md builds them: copied out of the kit.
file(GLOB_RECURSE example_sources "${prefix}/*example_host.cpp")
if(NOT example_sources)
    message(FATAL_ERROR "the kit holds no examples")
endif()
get_filename_component(examples "${example_sources}" DIRECTORY)
get_filename_component(examples "${examples}" DIRECTORY)
foreach(example host grayscale_filter)
    run(${CMAKE_COMMAND} -S "${examples}/${example}" -B "${WORK_DIR}/${example}" -G "${GENERATOR}"
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
    run(${CMAKE_COMMAND} --build "${WORK_DIR}/${example}")
endforeach()

# One colour, blue 0, green 128, red 255: the oval fade keeps the centre and
# whitens the corner; the grayscale filter gives the luma, 152, everywhere.
function(expect_host_output module)
    execute_process(COMMAND "${WORK_DIR}/host/example_host" ${module} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    message(STATUS "${output}")
    foreach(line IN LISTS ARGN)
        string(FIND "${output}" "${line}" at)
        if(NOT result EQUAL 0 OR at EQUAL -1)
            message(FATAL_ERROR "example_host ${module}: no line \"${line}\" (status ${result})")
        endif()
    endforeach()
endfunction()
expect_host_output(""
    "filter ID 0x53544E43 \"CNTS\"" "entry \"CNTS\""
    "after:\n  bottom-left corner (0, 0): blue 255, green 255, red 255\n  centre (32, 24): blue 0, green 128, red 255")
expect_host_output("${WORK_DIR}/grayscale_filter/grayscale_filter${MODULE_SUFFIX}"
    "filter ID 0x59415247 \"GRAY\"" "ID-list text \"GRAY;\""
    "after:\n  bottom-left corner (0, 0): blue 152, green 152, red 152\n  centre (32, 24): blue 152, green 152, red 152")
run(${CMAKE_CTEST_COMMAND} --test-dir "${WORK_DIR}/grayscale_filter" --output-on-failure)

run(${CMAKE_COMMAND} -S "${KIT_FILTERS}" -B "${WORK_DIR}/kit_filters" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/kit_filters")
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${WORK_DIR}/kit_filters" --output-on-failure
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "100% tests passed, 0 tests failed out of 3\n")
    message(FATAL_ERROR "the standard library filters' tests:\n${output}")
endif()

# The example host on each: inverting gives blue 255, green 127, red 0;
# copying keeps 0, 128, 255; swapping blue and red gives 255, 128, 0.
foreach(filter_and_pixel "vector_table_filter;VECT;255;127;0" "string_name_filter;COPY;0;128;255"
                         "owned_buffer_filter;SWAP;255;128;0")
    list(GET filter_and_pixel 0 filter)
    list(GET filter_and_pixel 1 id)
    list(GET filter_and_pixel 2 blue)
    list(GET filter_and_pixel 3 green)
    list(GET filter_and_pixel 4 red)
    set(pixel "blue ${blue}, green ${green}, red ${red}")
    expect_host_output("${WORK_DIR}/kit_filters/${filter}${MODULE_SUFFIX}" "entry \"${id}\""
        "after:\n  bottom-left corner (0, 0): ${pixel}\n  centre (32, 24): ${pixel}")
endforeach()
