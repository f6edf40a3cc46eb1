// The kernel behind casefold.h's functions. The library chooses it itself,
// once, on first use; the tests choose each kernel in turn, to hold every one
// to the public API. Neither name is exported from the shared library.
#pragma once

#include "fold_stream.hpp"

// The kernel casefold_fold and casefold_fold_copy run, chosen if not yet.
const fold_kernel_entry& api_kernel() noexcept;

// Makes them run `kernel` from now on, which must run on this CPU.
void use_api_kernel(const fold_kernel_entry& kernel) noexcept;
