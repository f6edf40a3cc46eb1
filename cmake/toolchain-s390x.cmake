# Cross build for s390x Linux with Debian's s390x-linux-gnu toolchain.
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
