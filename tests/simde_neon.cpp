// The NEON kernel on SIMDe's NEON intrinsics.
#include "simde_neon_intrinsics.hpp"

#include "simde_kernels.hpp"

#define fold_stream_neon fold_stream_neon_simde
#define fold_stream_copy_neon fold_stream_copy_neon_simde
#define mark_stream_neon mark_stream_neon_simde
#include "arm/fold_neon.cpp"
