// The AVX-512 kernel on SIMDe's AVX-512 intrinsics, under their usual names.
// Built, as the real one, with the carry-less multiply and BMI1, so that the
// engine around it is the same code.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

// SIMDe 0.7.4 has no alias for the 64-bit mask type, nor the mask-register
// operations the kernel joins its masks with; on plain integers they are
// these.
using __mmask64 = simde__mmask64;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
inline __mmask64 _kor_mask64(__mmask64 first, __mmask64 second) { return first | second; }
inline unsigned char _kortestz_mask64_u8(__mmask64 first, __mmask64 second) { return (first | second) == 0 ? 1 : 0; }
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#include "simde_kernels.hpp"

#define CASEFOLD_PORTABLE_INTRINSICS
#define fold_stream_avx512 fold_stream_avx512_simde
#include "x86/fold_avx512.cpp"
