# What the cross toolchain files share: a cross build for Linux on
# CMAKE_SYSTEM_PROCESSOR with Debian's <processor>-linux-gnu toolchain; the
# target's GoogleTest and libraries come from Debian multiarch, and tests run
# under qemu-user (see .ci/cross).
set(CMAKE_SYSTEM_NAME Linux)
set(triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)

set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR})

# The cross toolchain's own tree, then the multiarch paths under /, for
# libraries, headers and CMake packages; programs only from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
