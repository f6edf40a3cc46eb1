#include "simde_kernels.hpp"

#include <array>

namespace {

bool always() { return true; }

// The AVX-512 copy is built with the carry-less multiply and BMI1, as the
// real kernel is; every x86-64 CPU since 2013 has both.
bool cpu_has_wide_helpers() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi"); }

constexpr std::array kernels{
    fold_kernel_entry{"avx512_simde", fold_stream_avx512_simde, fold_stream_copy_avx512_simde, mark_stream_avx512_simde, cpu_has_wide_helpers},
    fold_kernel_entry{"neon_simde", fold_stream_neon_simde, fold_stream_copy_neon_simde, mark_stream_neon_simde, always},
    fold_kernel_entry{"simd128_simde", fold_stream_simd128_simde, fold_stream_copy_simd128_simde, mark_stream_simd128_simde, always},
};

}  // namespace

std::span<const fold_kernel_entry> simde_fold_kernels() noexcept { return kernels; }
