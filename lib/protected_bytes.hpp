// Which bytes of a stream are protected: those inside a comment span, a
// quoted span or an escape pair, the marks that open and close them
// included. Written byte by byte from the rules, as fold_chunk is, and
// carrying the same state as the folding kernels, so that a stream may be
// marked and folded by turns.
#pragma once

#include <cstddef>

#include "fold_stream.hpp"

// For each of the `size` bytes at `in`, writes 1 to `mask` where the byte is
// protected and 0 where it is not, and advances `state` past the bytes.
// `in` and `mask` may be the same memory: each byte is read before its mark
// is written.
void mark_protected(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
