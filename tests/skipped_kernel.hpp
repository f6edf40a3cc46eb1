// Why the tests of a kernel are skipped on a CPU that lacks its instructions,
// and where its logic is tested instead, for the line beside the skip.
#pragma once

#include <string>

#include "fold_stream.hpp"
#ifdef CASEFOLD_SIMDE_KERNELS
#include "simde_kernels.hpp"
#endif

inline std::string why_kernel_is_skipped(const fold_kernel_entry& kernel) {
    const std::string why = std::string("this CPU lacks the instructions of the ") + kernel.name + " kernel";
#ifdef CASEFOLD_SIMDE_KERNELS
    const std::string copy = std::string(kernel.name) + "_simde";
    for (const fold_kernel_entry& simde : simde_fold_kernels()) {
        if (copy == simde.name) {
            return why + "; its logic is tested here on SIMDe's portable intrinsics, in OnSimde/KernelTest.*/" + copy +
                   ", and its own instructions by .ci/bochs on an emulated CPU that has them";
        }
    }
#endif
    return why + "; no test on this CPU runs its logic";
}
