// The NEON kernel: four 16-byte vectors per block. NEON is part of the base
// AArch64 architecture, so this kernel runs on every AArch64 CPU.
#include "neon_bytes.hpp"

void fold_stream_neon(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<neon_bytes>(state, data, size);
}

void fold_stream_copy_neon(fold_state& state, const char* in, char* out, std::size_t size) noexcept {
    fold_stream_copy<neon_bytes>(state, in, out, size);
}

void mark_stream_neon(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    mark_stream<neon_bytes>(state, in, mask, size);
}
