# `cpack -G RPM`, in a build configured with -DCASEFOLD_PACKAGE_LAYOUT=rpm,
# makes four packages, named and laid out as Fedora, RHEL and openSUSE name
# and lay out theirs:
#   casefold          the program and casefold(1)
#   casefold-libs     the shared library
#   casefold-devel    the header, the static library, the link to the shared
#                     library, casefold.pc, the CMake package and casefold(3)
#   python3-casefold  the module, in the interpreter's site-packages
# Each carries the licence, marked %license, under share/licenses. The
# dependencies on the C library come from rpm's own reading of the ELF
# files; the ones it cannot see are declared here.
#
# Included from CMakeLists.txt, before CPack.

set(CASEFOLD_HOMEPAGE "https://casefold.example.org/" CACHE STRING "The project's home page, named in the packages")

set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_URL "${CASEFOLD_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_VENDOR casefold)
# rpm reads what each ELF file needs and provides (the C library's versions,
# the soname), and rpm's Python and pkg-config generators what the module
# needs (python(abi) of the interpreter it was built for) and what
# casefold.pc provides (pkgconfig(casefold)).
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
# The files are where they are found: casefold.pc and the CMake files name
# their prefix.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(casefold_rpm_release "${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}")

set(casefold_rpm_components program runtime development)
set(casefold_rpm_packages casefold ${casefold_runtime_package} ${casefold_development_package})
if(CASEFOLD_PYTHON_BUILT)
    list(APPEND casefold_rpm_components python)
    list(APPEND casefold_rpm_packages ${casefold_python_package})
endif()

set(casefold_rpm_common_description "casefold folds upper-case ASCII letters to lower case, except in comments
(from % to the end of the chunk), quoted spans and escape pairs, in
streams cut into pieces anywhere, with the fastest kernel the CPU runs.")

set(CPACK_RPM_PROGRAM_PACKAGE_NAME casefold)
# Fedora ignores Group; openSUSE and rpmlint read it.
set(CPACK_RPM_PROGRAM_PACKAGE_GROUP "Productivity/Text/Utilities")
set(CPACK_RPM_RUNTIME_PACKAGE_GROUP "System/Libraries")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_GROUP "Development/Libraries/C and C++")
set(CPACK_RPM_PYTHON_PACKAGE_GROUP "Development/Languages/Python")
set(CPACK_RPM_PROGRAM_PACKAGE_SUMMARY "Fold ASCII capitals to lower case, leaving protected text alone")
set(CPACK_RPM_PROGRAM_PACKAGE_DESCRIPTION "casefold is a filter that copies standard input to standard output with
upper-case ASCII letters folded to lower case, except in comments (from %
to the end of the chunk), quoted spans and escape pairs.")

set(CPACK_RPM_RUNTIME_PACKAGE_NAME ${casefold_runtime_package})
set(CPACK_RPM_RUNTIME_PACKAGE_SUMMARY "Library folding ASCII capitals, leaving protected text alone")
set(CPACK_RPM_RUNTIME_PACKAGE_DESCRIPTION "${casefold_rpm_common_description}

This package holds the shared library.")

set(CPACK_RPM_DEVELOPMENT_PACKAGE_NAME ${casefold_development_package})
set(CPACK_RPM_DEVELOPMENT_PACKAGE_SUMMARY "Development files for casefold-libs")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_DESCRIPTION "${casefold_rpm_common_description}

This package holds what building against the library needs: the header
casefold.h, the static library, the pkg-config and CMake files, and the
manual page casefold(3).")
# The link libcasefold.so is of no use without the library it names, of the
# same build: the ABI's additions are matched by the header.
set(CPACK_RPM_DEVELOPMENT_PACKAGE_REQUIRES "${casefold_runtime_package}%{?_isa} = ${casefold_rpm_release}")

if(CASEFOLD_PYTHON_BUILT)
    set(CPACK_RPM_PYTHON_PACKAGE_NAME ${casefold_python_package})
    set(CPACK_RPM_PYTHON_PACKAGE_SUMMARY "Python module folding ASCII capitals, leaving protected text alone")
    set(CPACK_RPM_PYTHON_PACKAGE_DESCRIPTION "${casefold_rpm_common_description}

This package holds the module casefold for Python 3: fold() and
fold_inplace() for any bytes-like object, protected() to mark what
folding leaves alone, Stream for a stream fed in pieces, fold_file(),
and casefold.dask to fold files on a dask cluster (which needs
python3-distributed).")
endif()

# The licence, as it is, in each package, marked as the licence.
foreach(component package IN ZIP_LISTS casefold_rpm_components casefold_rpm_packages)
    string(TOUPPER ${component} upper)
    set(license_dir ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${package})
    install(FILES LICENSE DESTINATION ${license_dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
    set(CPACK_RPM_${upper}_USER_FILELIST "%license ${CPACK_PACKAGING_INSTALL_PREFIX}/${license_dir}/LICENSE")
endforeach()

# Folders the system's own packages own: a package lists only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/man/man3 /usr/share/licenses /usr/lib64/pkgconfig
    /usr/lib64/cmake /usr/lib/pkgconfig /usr/lib/cmake)
if(CASEFOLD_PYTHON_BUILT)
    get_filename_component(python_site_dir "/usr/${CASEFOLD_PYTHON_INSTALL_DIR}" DIRECTORY)
    get_filename_component(python_dir "${python_site_dir}" DIRECTORY)
    list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION "${python_dir}" "${python_site_dir}")
endif()

# The changelog, from the Debian one: "* DAY MON DD YYYY WHO - VERSION-RELEASE"
# and a "-" line for each entry.
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog.in debian_changelog)
string(CONFIGURE "${debian_changelog}" debian_changelog @ONLY)
# Semicolons would cut CMake's lists; they are put back at the end.
string(REPLACE ";" "<semicolon>" debian_changelog "${debian_changelog}")
string(REGEX MATCHALL "casefold \\([^)]*\\)[^\n]*\n\n[^\n]*(\n[^\n]+)*\n\n -- [^\n]*" changelog_entries
       "${debian_changelog}")
set(rpm_changelog "")
foreach(entry IN LISTS changelog_entries)
    string(REGEX MATCH "^casefold \\(([^)]*)\\)" _ "${entry}")
    set(entry_version "${CMAKE_MATCH_1}")
    string(REGEX MATCH "\n -- (.*)  ([A-Z][a-z][a-z]), ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9]+) " _ "${entry}")
    set(heading "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${entry_version}-1")
    string(REGEX REPLACE "^[^\n]*\n\n" "" body "${entry}")
    string(REGEX REPLACE "\n\n -- .*" "" body "${body}")
    string(REGEX REPLACE "(^|\n)  \\* " "\\1- " body "${body}")
    string(REGEX REPLACE "\n    " "\n  " body "${body}")
    string(APPEND rpm_changelog "${heading}\n${body}\n\n")
endforeach()
string(STRIP "${rpm_changelog}" rpm_changelog)
string(REPLACE "<semicolon>" ";" rpm_changelog "${rpm_changelog}")
if(rpm_changelog STREQUAL "")
    message(FATAL_ERROR "No entry read from packaging/changelog.in for the RPM changelog")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/rpm-changelog "${rpm_changelog}\n")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/packaging/rpm-changelog)

# The same files give the same packages: every time in them is
# SOURCE_DATE_EPOCH (`packaging/release` sets it to the last commit's), the
# build host is named the same everywhere, and the payload's order and
# compression are rpm's fixed ones.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${CASEFOLD_PACKAGE_MAINTAINER}
%define source_date_epoch_from_changelog 0
%define _build_id_links none")
