// The AVX-512 kernel on SIMDe's AVX-512 intrinsics, under their usual names.
// Built, as the real one, with the carry-less multiply and BMI1, so that the
// engine around it is the same code.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

// SIMDe 0.7.4 has no alias for the 64-bit mask type.
using __mmask64 = simde__mmask64;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#include "simde_kernels.hpp"

#define CASEFOLD_PORTABLE_INTRINSICS
#define fold_stream_avx512 fold_stream_avx512_simde
#define fold_stream_copy_avx512 fold_stream_copy_avx512_simde
#define mark_stream_avx512 mark_stream_avx512_simde
#include "x86/fold_avx512.cpp"
