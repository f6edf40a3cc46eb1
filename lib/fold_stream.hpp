// Streaming folder: folds a stream in place, or copies it while folding, one
// piece (a read's worth) at a time, with the same bytes out as cutting the
// whole stream into chunks and folding each one with fold_chunk. Pieces may
// be cut anywhere: the scanning state and the position inside the current
// chunk are carried from one piece to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Where the stream stands between two pieces: three bits of scanning state
// and the place in the current chunk. A fresh stream starts value-initialised:
// plain text at the start of a chunk.
struct fold_state {
    bool escape_next = false;      // the next byte is the second of an escape pair
    bool in_quote = false;         // inside a quoted span
    bool in_comment = false;       // inside a comment span
    std::uint16_t chunk_used = 0;  // bytes of the current chunk already seen, < CHUNK_TEXT_MAX
};

// The one state of those that mean the same as `state`. The kernels' scanners
// each follow their own mark everywhere, so a stream inside a comment may
// also carry a quote or an escape, and one inside a quote an escape; the
// comment, or else the quote, is what decides how the stream goes on.
constexpr fold_state canonical(fold_state state) noexcept {
    state.in_quote = state.in_quote && !state.in_comment;
    state.escape_next = state.escape_next && !state.in_quote && !state.in_comment;
    return state;
}

// Folds the next `size` bytes of the stream in place and advances `state`.
using fold_kernel = void (*)(fold_state& state, char* data, std::size_t size) noexcept;

// The same, reading the bytes at `in` and writing them, folded, to `out` in
// one sweep; `in` is left as it is. `in == out` is allowed and folds in
// place; any other overlap is not.
using fold_copy_kernel = void (*)(fold_state& state, const char* in, char* out, std::size_t size) noexcept;

// Writes, for each of the `size` bytes at `in`, 1 to `mask` where the rules
// protect it and 0 where they do not, and advances `state` as folding the
// bytes would. `in` and `mask` must not overlap.
using mark_kernel = void (*)(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;

// Every kernel gives the same bytes; they differ only in speed and in the
// instructions they need.
void fold_stream_scalar(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_scalar(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_scalar(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
#if defined(__x86_64__) || defined(_M_X64)
#define CASEFOLD_HAVE_X86_KERNELS 1
void fold_stream_sse2(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_sse2(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_sse2(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
void fold_stream_avx2(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_avx2(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_avx2(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
void fold_stream_avx512(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_avx512(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_avx512(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CASEFOLD_HAVE_NEON_KERNEL 1
void fold_stream_neon(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_neon(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_neon(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
#endif
#if defined(__wasm_simd128__)
#define CASEFOLD_HAVE_SIMD128_KERNEL 1
void fold_stream_simd128(fold_state& state, char* data, std::size_t size) noexcept;
void fold_stream_copy_simd128(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
void mark_stream_simd128(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept;
#endif

struct fold_kernel_entry {
    const char* name;
    fold_kernel fold;
    fold_copy_kernel fold_copy;
    mark_kernel mark;
    bool (*runs_here)();  // whether this CPU has what the kernel needs
};

// All kernels built into this program, the portable one first, the fastest last.
std::span<const fold_kernel_entry> fold_kernels() noexcept;

// The fastest kernel this CPU can run.
const fold_kernel_entry& best_fold_kernel_entry() noexcept;
fold_kernel best_fold_kernel() noexcept;
