# Installs the build into a fresh prefix and checks what lands there: the
# program, the library in both builds and what building against it needs.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(wanted bin/casefold share/man/man1/casefold.1 include/casefold.h ${LIBDIR}/libcasefold.so
        ${LIBDIR}/libcasefold.so.${MAJOR} ${LIBDIR}/libcasefold.so.${VERSION} ${LIBDIR}/libcasefold.a
        ${LIBDIR}/pkgconfig/casefold.pc ${LIBDIR}/cmake/casefold/casefoldConfig.cmake
        ${LIBDIR}/cmake/casefold/casefoldConfigVersion.cmake share/man/man3/casefold.3
        share/man/man3/casefold_fold_copy.3)
    if(NOT EXISTS "${PREFIX}/${wanted}")
        message(FATAL_ERROR "missing after install: ${wanted}")
    endif()
endforeach()
execute_process(COMMAND sh -c "printf 'ABC \"DEF\"\\n' | '${PREFIX}/bin/casefold'" OUTPUT_VARIABLE folded
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT folded STREQUAL "abc \"DEF\"\n")
    message(FATAL_ERROR "installed casefold gave '${folded}' (status ${result})")
endif()
