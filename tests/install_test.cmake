# Installs the build into a fresh prefix and checks what lands there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(wanted bin/casefold share/man/man1/casefold.1)
    if(NOT EXISTS "${PREFIX}/${wanted}")
        message(FATAL_ERROR "missing after install: ${wanted}")
    endif()
endforeach()
execute_process(COMMAND sh -c "printf 'ABC \"DEF\"\\n' | '${PREFIX}/bin/casefold'" OUTPUT_VARIABLE folded
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT folded STREQUAL "abc \"DEF\"\n")
    message(FATAL_ERROR "installed casefold gave '${folded}' (status ${result})")
endif()
