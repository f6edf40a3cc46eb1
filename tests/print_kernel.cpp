// Prints the name of the kernel the library picks on this CPU, so that a test
// run on another machine or an emulator can show which kernel it tested.
#include <cstdio>

#include "casefold.h"

int main() { return std::puts(casefold_kernel()) < 0 ? 1 : 0; }
