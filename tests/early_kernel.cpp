// Asks the library which kernel it folds with before main has started, and
// prints the answer in main: from .preinit_array, which runs before every
// constructor (built with CASEFOLD_ASK_IN_PREINIT), or else from a
// constructor of priority 101, the first a program may give its own. The
// compiler's record of what the CPU supports is filled in by a constructor
// of the same priority, which may run after this one. The library must
// pick the kernel that it picks when first asked in main
// (tests/early_kernel_test.cmake compares the two).
#include <cstdio>

#include "casefold.h"

namespace {

const char* early_kernel = "(not asked)";

void ask_early() { early_kernel = casefold_kernel(); }

}  // namespace

#ifdef CASEFOLD_ASK_IN_PREINIT
// Run by the dynamic linker, or by the C library's start-up code in a
// static program, before any constructor.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-interfaces-global-init)
[[gnu::section(".preinit_array"), gnu::used]] void (*const ask_in_preinit)() = ask_early;
#else
[[gnu::constructor(101)]] void ask_in_constructor() { ask_early(); }
#endif

int main() { return std::puts(early_kernel) < 0 ? 1 : 0; }
