# Run by cpack on the staged files, after installing and before packing:
# what a Debian package wants and a plain `cmake --install` does not.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# Manual pages in a package are compressed; -n leaves the name and time out,
# so that the same page always gives the same bytes.
set(page "${root}/${CPACK_CASEFOLD_MANDIR}/man1/casefold.1")
execute_process(COMMAND "${CPACK_CASEFOLD_GZIP}" -9nf "${page}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${result}")
endif()

# The compiler's version strings are of no use in an installed program.
if(CPACK_CASEFOLD_STRIP)
    set(program "${root}/${CPACK_CASEFOLD_BINDIR}/casefold")
    execute_process(COMMAND "${CPACK_CASEFOLD_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "strip ${program} failed: ${result}")
    endif()
endif()

# What lintian says of the program that does not hold, and why.
configure_file("${CPACK_CASEFOLD_SOURCE_DIR}/packaging/lintian-overrides" "${root}/share/lintian/overrides/casefold"
               COPYONLY)
