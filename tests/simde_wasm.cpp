// The WebAssembly simd128 kernel on SIMDe's portable WebAssembly intrinsics,
// under their usual names: the kernel tests check its logic here too, on the
// same engine; the modules themselves are tested in Node.js (js/test/).
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/wasm/simd128.h>

#include "simde_kernels.hpp"

#define CASEFOLD_PORTABLE_INTRINSICS
#define fold_stream_simd128 fold_stream_simd128_simde
#define fold_stream_copy_simd128 fold_stream_copy_simd128_simde
#define mark_stream_simd128 mark_stream_simd128_simde
#include "wasm/fold_simd128.cpp"
