# Builds programs against the casefold installed in PREFIX (by the
# install_layout test) as their authors would, and runs them: a C program
# compiled with what pkg-config prints, once with the shared library and once
# linked statically, and a C++ project that finds casefold with find_package.
if(MISSING)
    message(FATAL_ERROR "No C compiler or no pkg-config was found when configuring, so no program was built "
                        "against the installed library. Install them (apt-get install gcc pkg-config) and "
                        "configure again.")
endif()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command}\nfailed (${result}):\n${output}")
    endif()
    message(STATUS "${output}")
endfunction()

set(libdir "${PREFIX}/${LIBDIR}")
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
# Only the installed tree: nothing from the system's own pkg-config files.
set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

foreach(how shared static)
    set(static_flag)
    if(how STREQUAL "static")
        set(static_flag --static)
    endif()
    execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs ${static_flag} casefold
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "pkg-config does not find casefold in ${libdir}/pkgconfig")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(program "${WORK}/fold_check_c_${how}")
    if(how STREQUAL "static")
        run("${C_COMPILER}" -std=c99 -Wall -Wextra -Werror -static "${SOURCE_DIR}/installed/fold_check.c"
            ${flags} -o "${program}")
    else()
        run("${C_COMPILER}" -std=c99 -Wall -Wextra -Werror "${SOURCE_DIR}/installed/fold_check.c" ${flags}
            -o "${program}")
    endif()
    run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}" "${program}")
endforeach()

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/installed" -B "${WORK}/cmake" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${PREFIX}"
    "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
run(${CMAKE_COMMAND} --build "${WORK}/cmake")
# The imported target runs from the installed tree with no help.
run("${WORK}/cmake/fold_check_shared")
run("${WORK}/cmake/fold_check_static")
