# Configures the project afresh with a PATH on which every program of this
# one is found except dpkg-shlibdeps and file, the tools that work out a
# Debian package's dependencies. The build must still configure, saying what
# to install; `cpack -G DEB` must then stop, naming the Debian packages, and
# make no package.
file(REMOVE_RECURSE "${WORK_DIR}")
set(bin "${WORK_DIR}/bin")
file(MAKE_DIRECTORY "${bin}")
# By the shell: a CMake list cannot hold names such as `[`.
execute_process(COMMAND sh -c [[
    IFS=:
    for dir in $PATH; do
        [ -n "$dir" ] || continue
        for program in "$dir"/*; do
            name=${program##*/}
            case $name in dpkg-shlibdeps | file) continue ;; esac
            [ -e "$1/$name" ] || [ -L "$1/$name" ] || ln -s "$program" "$1/$name" || exit 1
        done
    done]] sh "${bin}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not make a PATH without dpkg-shlibdeps and file: ${result}")
endif()
set(ENV{PATH} "${bin}")

set(build "${WORK_DIR}/build")
set(compiler)
if(CXX_COMPILER)
    set(compiler "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -DCASEFOLD_TESTS=OFF ${compiler}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring without dpkg-shlibdeps and file failed (${result}):\n${output}")
endif()
if(NOT output MATCHES "dpkg-shlibdeps and file are not on PATH.*apt-get install dpkg-dev file")
    message(FATAL_ERROR "configuring without dpkg-shlibdeps and file did not say to install them:\n${output}")
endif()

execute_process(COMMAND "${CPACK_COMMAND}" -G DEB WORKING_DIRECTORY "${build}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output_on_one_line "${output}")
file(GLOB packages "${build}/*.deb")
if(result EQUAL 0 OR packages)
    message(FATAL_ERROR "cpack -G DEB without dpkg-shlibdeps and file made a package (${result}, ${packages}):\n"
                        "${output}")
endif()
if(NOT output_on_one_line MATCHES "No Debian package made: .* apt-get install dpkg-dev file")
    message(FATAL_ERROR "cpack -G DEB without dpkg-shlibdeps and file did not name dpkg-dev and file:\n${output}")
endif()
