# filter-host.exe against the Linux filter-host: a native build of the same
# sources (filter-host, the module and the checking program) inside this
# tree, whose checks run the Windows program under Wine and compare.

include(ExternalProject)
set(native_dir ${CMAKE_BINARY_DIR}/native)
set(native_checks ${native_dir}/tests/wine/host_checks/windows_host_checks)
ExternalProject_Add(native_filter_host
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${native_dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DOVAL_FADE_BUILD_TESTS=OFF -DOVAL_FADE_BUILD_WINDOWS_HOST_CHECKS=ON
               -DOVAL_FADE_WARNINGS_AS_ERRORS=${OVAL_FADE_WARNINGS_AS_ERRORS}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 8
    BUILD_ALWAYS TRUE
    BUILD_BYPRODUCTS ${native_checks} ${native_dir}/bin/filter-host
    INSTALL_COMMAND "")
add_dependencies(native_filter_host filter-host oval_fade no_factory_module null_factory_module)

add_test(NAME filter_host_exe_against_the_linux_build COMMAND ${native_checks})
set_tests_properties(filter_host_exe_against_the_linux_build PROPERTIES
    ENVIRONMENT "WINE_RUNNER=${CMAKE_CURRENT_LIST_DIR}/run.sh;WINE_PREFIX=${OVAL_FADE_WINE_PREFIX};\
WINDOWS_FILTER_HOST=$<TARGET_FILE:filter-host>;WINDOWS_MODULE=$<TARGET_FILE:oval_fade>;\
LINUX_FILTER_HOST=${native_dir}/bin/filter-host;\
NO_FACTORY_MODULE=$<TARGET_FILE:no_factory_module>;NULL_FACTORY_MODULE=$<TARGET_FILE:null_factory_module>;\
TEXT_FILE=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/not_a_module.txt;SAMPLE_PICTURE=${PROJECT_SOURCE_DIR}/samples/sample.png")

add_test(NAME filter_host_exe_imports_only_system_dlls
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:filter-host> -DOBJDUMP=${CMAKE_OBJDUMP}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_program_imports.cmake)

add_test(NAME windows_kit_holds_the_module_the_host_the_headers_and_the_package
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/windows_kit
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCPACK=${CMAKE_CPACK_COMMAND}
                 -DRUNNER=${CMAKE_CURRENT_LIST_DIR}/run.sh -DPREFIX=${OVAL_FADE_WINE_PREFIX}
                 -DTRIPLE=${OVAL_FADE_MINGW_TRIPLE} -P ${CMAKE_CURRENT_LIST_DIR}/check_windows_kit.cmake)
add_test(NAME windows_kit_builds_checks_and_runs_filters_and_a_host_from_the_zip_alone
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/windows_kit_author
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCPACK=${CMAKE_CPACK_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND}
                 -DTRIPLE=${OVAL_FADE_MINGW_TRIPLE} -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${CMAKE_NM}
                 -DPREFIX=${OVAL_FADE_WINE_PREFIX}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_windows_kit_author.cmake)
set_tests_properties(windows_kit_builds_checks_and_runs_filters_and_a_host_from_the_zip_alone PROPERTIES TIMEOUT 900)

# The pool that batches and the PNG writer share runs on Windows threads too.
oval_fade_add_test_executable(host_worker_pool_tests ${CMAKE_CURRENT_SOURCE_DIR}/host/worker_pool_test.cpp)
target_link_libraries(host_worker_pool_tests PRIVATE filter_host_images)
