# A Debian package must declare what it needs to run. cpack works that out
# with dpkg-shlibdeps (from dpkg-dev), run on the files that `file` names as
# programs or shared libraries. Without `file` cpack stops with a message that
# names neither package; without dpkg-shlibdeps it goes on and makes a package
# that declares no dependencies, which installs anywhere and may not run.
# So `cpack -G DEB` stops before making anything while either is missing,
# naming the Debian packages to install, and configuring says so early.
#
# Included once from CMakeLists.txt, where it notes the tools' state and
# hands itself to cpack as the project's CPack configuration file; cpack then
# includes it again for each generator it runs, which is when it checks.
#
# The tools are looked for on PATH alone: dpkg-shlibdeps finds objdump and
# dpkg-query there too, so a tool outside PATH is of no use to it.

set(casefold_debian_package_tools "dpkg-shlibdeps:dpkg-dev" "file:file")

# Sets `missing_packages` in the caller to the Debian packages whose tools
# are not on PATH, and `missing_tools` to those tools.
function(casefold_missing_debian_package_tools)
    set(packages)
    set(tools)
    foreach(entry IN LISTS casefold_debian_package_tools)
        string(REPLACE ":" ";" entry "${entry}")
        list(GET entry 0 tool)
        list(GET entry 1 package)
        # Looked for afresh each time, so that installing a tool is seen at once.
        unset(tool_path)
        unset(tool_path CACHE)
        find_program(tool_path NAMES ${tool} PATHS ENV PATH NO_DEFAULT_PATH)
        if(NOT tool_path)
            list(APPEND tools ${tool})
            list(APPEND packages ${package})
        endif()
        unset(tool_path CACHE)
    endforeach()
    set(missing_packages "${packages}" PARENT_SCOPE)
    set(missing_tools "${tools}" PARENT_SCOPE)
endfunction()

casefold_missing_debian_package_tools()
list(LENGTH missing_tools missing_count)
list(JOIN missing_tools " and " missing_tools_text)
list(JOIN missing_packages " " missing_packages_text)
if(missing_count EQUAL 1)
    set(verb "is")
    set(pronoun "it")
else()
    set(verb "are")
    set(pronoun "them")
endif()
set(casefold_debian_package_tools_help
    "${missing_tools_text} ${verb} not on PATH, and without ${pronoun} cpack cannot work out which packages this "
    "one depends on. Install (as root, or with sudo): apt-get install ${missing_packages_text}")

if(DEFINED PROJECT_NAME)
    # Configuring: the program builds without the tools, so only a note.
    if(missing_packages)
        message(STATUS "The program builds, but `cpack -G DEB` will stop: " ${casefold_debian_package_tools_help})
    endif()
    set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_FILE}")
elseif(CPACK_GENERATOR STREQUAL "DEB" AND missing_packages)
    # cpack, about to make a Debian package.
    message(FATAL_ERROR "No Debian package made: " ${casefold_debian_package_tools_help})
endif()
