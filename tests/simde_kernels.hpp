// The vector kernels that a test machine may be unable to run, built once
// more on SIMDe, which implements their intrinsics in portable code: the
// same kernel source over the same engine, so the kernel tests check their
// logic on any x86-64 CPU. Only the tests link these copies; the program
// and the library never contain them.
#pragma once

#include <cstddef>
#include <span>

#include "fold_stream.hpp"

void fold_stream_avx512_simde(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_avx512_simde(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_avx512_simde(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
void fold_stream_neon_simde(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_neon_simde(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_neon_simde(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
void fold_stream_simd128_simde(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_simd128_simde(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_simd128_simde(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;

std::span<const fold_kernel_entry> simde_fold_kernels() noexcept;
