# Run by cpack on the staged files, after installing and before packing:
# what a Debian package or an RPM wants and a plain `cmake --install` does
# not. Each package is staged in a folder of its own, named for its
# component.

# The files were laid out, when configuring, for one kind of package.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_CASEFOLD_LAYOUT STREQUAL "debian")
    message(FATAL_ERROR "This build is laid out for ${CPACK_CASEFOLD_LAYOUT} packages, not Debian's: configure a "
                        "build folder with -DCASEFOLD_PACKAGE_LAYOUT=debian for `cpack -G DEB`")
endif()
if(CPACK_GENERATOR STREQUAL "RPM" AND NOT CPACK_CASEFOLD_LAYOUT STREQUAL "rpm")
    message(FATAL_ERROR "This build is laid out for ${CPACK_CASEFOLD_LAYOUT} packages, not RPMs: configure a "
                        "build folder with -DCASEFOLD_PACKAGE_LAYOUT=rpm for `cpack -G RPM`")
endif()
set(program_root "${CPACK_TEMPORARY_DIRECTORY}/program${CPACK_PACKAGING_INSTALL_PREFIX}")
set(runtime_root "${CPACK_TEMPORARY_DIRECTORY}/runtime${CPACK_PACKAGING_INSTALL_PREFIX}")
set(development_root "${CPACK_TEMPORARY_DIRECTORY}/development${CPACK_PACKAGING_INSTALL_PREFIX}")
set(python_root "${CPACK_TEMPORARY_DIRECTORY}/python${CPACK_PACKAGING_INSTALL_PREFIX}")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed: ${result}")
    endif()
endfunction()

# What the shared library needs, for libcasefold1's Depends, as cpack would
# work it out; cpack is not let near this package's shared library (see
# CMakeLists.txt). dpkg-shlibdeps wants a debian/control beside the files,
# which must not end up in the package.
# An RPM's are read by rpm itself.
file(GLOB shared_libraries "${runtime_root}/${CPACK_CASEFOLD_LIBDIR}/libcasefold.so.*.*")
if(CPACK_GENERATOR STREQUAL "DEB")
    set(shlibdeps_folder "${CPACK_TEMPORARY_DIRECTORY}/runtime/debian")
    file(WRITE "${shlibdeps_folder}/control" "")
    execute_process(COMMAND dpkg-shlibdeps -O ${shared_libraries}
                    WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/runtime" OUTPUT_VARIABLE shlibdeps_output
                    ERROR_VARIABLE shlibdeps_error RESULT_VARIABLE shlibdeps_result)
    file(REMOVE_RECURSE "${shlibdeps_folder}")
    if(NOT shlibdeps_result EQUAL 0 OR NOT shlibdeps_output MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "dpkg-shlibdeps ${shared_libraries} failed (${shlibdeps_result}): ${shlibdeps_error}")
    endif()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()

# Manual pages in a package are compressed; -n leaves the name and time out,
# so that the same page always gives the same bytes. A page that only sends
# man to another (".so man3/casefold.3") is compressed as it is.
if(CPACK_CASEFOLD_GZIP)
    file(GLOB pages "${program_root}/${CPACK_CASEFOLD_MANDIR}/man1/*.1"
         "${development_root}/${CPACK_CASEFOLD_MANDIR}/man3/*.3")
    foreach(page IN LISTS pages)
        run("${CPACK_CASEFOLD_GZIP}" -9nf "${page}")
    endforeach()
endif()

# The compiler's version strings are of no use in installed binaries; the
# archive keeps its symbols, which linking needs.
if(CPACK_CASEFOLD_STRIP)
    file(GLOB python_modules "${python_root}/${CPACK_CASEFOLD_PYTHON_DIR}/_casefold*.so")
    foreach(binary "${program_root}/${CPACK_CASEFOLD_BINDIR}/casefold" ${shared_libraries} ${python_modules})
        run("${CPACK_CASEFOLD_STRIP}" --remove-section=.comment --remove-section=.note "${binary}")
    endforeach()
    run("${CPACK_CASEFOLD_STRIP}" --strip-debug --remove-section=.comment --remove-section=.note
        "${development_root}/${CPACK_CASEFOLD_LIBDIR}/libcasefold.a")
endif()

# What lintian says of the program that does not hold, and why.
if(CPACK_GENERATOR STREQUAL "DEB")
    configure_file("${CPACK_CASEFOLD_SOURCE_DIR}/packaging/lintian-overrides"
                   "${program_root}/share/lintian/overrides/casefold" COPYONLY)
endif()
