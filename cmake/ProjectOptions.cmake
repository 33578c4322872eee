# Build settings shared by every target of the project.

# Warnings every target of ours compiles with.
function(oval_fade_target_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4)
    else()
        target_compile_options(${target} PRIVATE
            -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
            $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
    endif()
    if(OVAL_FADE_WARNINGS_AS_ERRORS)
        set_property(TARGET ${target} PROPERTY COMPILE_WARNING_AS_ERROR ON)
    endif()
endfunction()

# The effect is defined in IEEE double and float arithmetic. x87 code keeps
# intermediates at 80 bits (a square past 2^24 is not rounded to its float),
# so on 32-bit x86 every target computes in SSE2, the tests' reference and
# expectations as much as the module. Set here rather than as initial flags,
# so that a build tree configured before keeps no x87 reference.
if(NOT MSVC AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    add_compile_options(-msse2 -mfpmath=sse)
endif()

# The effect's arithmetic is exact only without fused multiply-add.
function(oval_fade_target_strict_fp target)
    if(NOT MSVC)
        target_compile_options(${target} PRIVATE -ffp-contract=off)
    endif()
endfunction()

# A host sees filter objects without their type information, which stays
# hidden inside the module, so the vptr check cannot apply across the boundary.
if(OVAL_FADE_SANITIZERS)
    add_compile_options(-fsanitize=${OVAL_FADE_SANITIZERS} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    if(OVAL_FADE_SANITIZERS MATCHES "undefined")
        add_compile_options(-fno-sanitize=vptr)
    endif()
    add_link_options(-fsanitize=${OVAL_FADE_SANITIZERS})
endif()
