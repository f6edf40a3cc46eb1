// What read_fault_shim.cpp adds to a file it grows, byte by byte, for the
// test to know what the program should then fold.
#pragma once

#include <cstddef>

inline char grown_byte(std::size_t at) {
    static constexpr char LINE[] = "Grown \"LINE\" !AND % MORE\n";
    return LINE[at % (sizeof LINE - 1)];
}
