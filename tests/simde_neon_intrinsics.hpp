// SIMDe's NEON intrinsics under their usual names, in place of <arm_neon.h>,
// for building the NEON kernel's code on a CPU without NEON.
#pragma once

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

#define CASEFOLD_PORTABLE_INTRINSICS
