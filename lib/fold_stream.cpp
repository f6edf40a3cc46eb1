#include "fold_stream.hpp"

#include <array>

namespace {

bool always() { return true; }

#ifdef CASEFOLD_HAVE_X86_KERNELS
// __builtin_cpu_supports reads what the compiler's run-time library found
// out about the CPU in a constructor of its own. A program may call the
// library before that has run (from .preinit_array, or from a constructor
// that runs first), and would then see no feature at all and get the SSE2
// kernel for good: so the CPU is asked here first, which costs nothing once
// it has been.
void read_cpu_features() { __builtin_cpu_init(); }

// __builtin_cpu_supports also checks that the OS saves the AVX registers.
// Both wide kernels also take quote parity with a carry-less multiply and
// use the BMI1 bit instructions, which every CPU with AVX2 has.
bool cpu_has_wide_helpers() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi"); }

bool cpu_has_avx2() {
    read_cpu_features();
    return __builtin_cpu_supports("avx2") && cpu_has_wide_helpers();
}

// VBMI2 is not used; it stands for the CPUs (Ice Lake, Zen 4 and later) that
// run 512-bit vectors without slowing their clock down for them.
bool cpu_has_avx512() {
    read_cpu_features();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") && cpu_has_wide_helpers();
}
#endif

constexpr std::array kernels{
    fold_kernel_entry{"scalar", fold_stream_scalar, fold_stream_copy_scalar, mark_stream_scalar, always},
#ifdef CASEFOLD_HAVE_X86_KERNELS
    fold_kernel_entry{"sse2", fold_stream_sse2, fold_stream_copy_sse2, mark_stream_sse2, always},
    fold_kernel_entry{"avx2", fold_stream_avx2, fold_stream_copy_avx2, mark_stream_avx2, cpu_has_avx2},
    fold_kernel_entry{"avx512", fold_stream_avx512, fold_stream_copy_avx512, mark_stream_avx512, cpu_has_avx512},
#endif
#ifdef CASEFOLD_HAVE_NEON_KERNEL
    // NEON is part of the base AArch64 architecture.
    fold_kernel_entry{"neon", fold_stream_neon, fold_stream_copy_neon, mark_stream_neon, always},
#endif
#ifdef CASEFOLD_HAVE_SIMD128_KERNEL
    // A module built with simd128 loads only on an engine that runs it.
    fold_kernel_entry{"simd128", fold_stream_simd128, fold_stream_copy_simd128, mark_stream_simd128, always},
#endif
};

}  // namespace

std::span<const fold_kernel_entry> fold_kernels() noexcept { return kernels; }

const fold_kernel_entry& best_fold_kernel_entry() noexcept {
    const fold_kernel_entry* best = &kernels.front();
    for (const fold_kernel_entry& kernel : kernels) {
        if (kernel.runs_here()) {
            best = &kernel;
        }
    }
    return *best;
}

fold_kernel best_fold_kernel() noexcept { return best_fold_kernel_entry().fold; }
