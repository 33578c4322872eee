# Installs the build tree into a fresh prefix, builds the consumer project
# against that prefix alone, and runs its host on the installed module and on
# the consumer's own filter module.
# Usage: cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DCONSUMER=<source>
#              -DGENERATOR=<generator> -DCXX=<compiler> -DMODULE_NAME=<file name>
#              -DMODULE_SUFFIX=<.so or .dll> -P check_installed_kit.cmake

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

file(GLOB_RECURSE installed_module "${prefix}/*/${MODULE_NAME}")
if(NOT installed_module)
    message(FATAL_ERROR "the kit holds no ${MODULE_NAME}")
endif()
# 4x4 black: the oval fade keeps pixel (2, 2), the inverting filter whitens it.
run("${WORK_DIR}/build/kit_host" "${installed_module}" CNTS 0
    "${WORK_DIR}/build/invert_filter${MODULE_SUFFIX}" INVT 255)
