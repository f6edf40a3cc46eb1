// The streaming fold, written once over 64-byte blocks and bit masks.
//
// A kernel supplies a `Bytes` type that knows how to find the marks in a
// 64-byte block (one bit per byte) and how to fold the letters of a block
// outside a mask of protected bytes; everything else is here. The work per
// block is spent on the marks, not on every byte: a block without marks in
// normal scanning is classified and folded with no per-byte decision at all.
//
// Each kernel's file includes this header once and compiles it for its own
// instruction set; the anonymous namespace keeps those copies apart, so the
// linker can never hand a baseline caller a copy built for AVX2.
#pragma once

#include <cstdint>
#include <cstring>

#include "fold.hpp"
#include "fold_stream.hpp"

namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per kernel, see above

constexpr unsigned BLOCK_SIZE = 64;

struct block_marks {
    std::uint64_t percent = 0;
    std::uint64_t exclamation = 0;
    std::uint64_t quote = 0;
    std::uint64_t newline = 0;
};

// Bits `at` to 63, for at < 64.
constexpr std::uint64_t bits_from(unsigned at) noexcept { return ~std::uint64_t{0} << at; }

// Bits 0 to `last`, for last < 64.
constexpr std::uint64_t bits_through(unsigned last) noexcept { return (std::uint64_t{2} << last) - 1; }

// Bits 0 to size - 1, for size <= 64.
constexpr std::uint64_t bits_below(unsigned size) noexcept {
    return size >= BLOCK_SIZE ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
}

inline unsigned lowest_bit(std::uint64_t mask) noexcept { return static_cast<unsigned>(__builtin_ctzll(mask)); }
inline unsigned highest_bit(std::uint64_t mask) noexcept { return 63U - static_cast<unsigned>(__builtin_clzll(mask)); }

struct block_scan {
    std::uint64_t protect;  // bytes written unchanged whatever they are
    scan_mode mode;         // how the next block starts
};

// Walks a block from mark to mark. `ends` has a bit on the last byte of every
// chunk that ends inside the block; no mask has bits at or above `size`.
inline block_scan scan_block(scan_mode mode, const block_marks& marks, std::uint64_t ends,
                             unsigned size) noexcept {
    const std::uint64_t openers = marks.percent | marks.exclamation | marks.quote;
    const std::uint64_t quote_stops = marks.quote | ends;
    std::uint64_t protect = 0;
    unsigned at = 0;
    while (at < size) {
        const std::uint64_t ahead = bits_from(at);
        switch (mode) {
        case scan_mode::normal: {
            const std::uint64_t next = openers & ahead;
            if (next == 0) {
                return {protect, mode};
            }
            const unsigned mark = lowest_bit(next);
            const std::uint64_t bit = std::uint64_t{1} << mark;
            if ((marks.percent & bit) != 0) {
                at = mark;
                mode = scan_mode::comment;
                break;
            }
            protect |= bit;
            at = mark + 1;
            // A '!' or '"' that is the last byte of its chunk protects only itself.
            if ((ends & bit) == 0) {
                mode = (marks.quote & bit) != 0 ? scan_mode::quote : scan_mode::escape;
            }
            break;
        }
        case scan_mode::escape:
            protect |= std::uint64_t{1} << at;
            ++at;
            mode = scan_mode::normal;
            break;
        case scan_mode::quote:
        case scan_mode::comment: {
            const std::uint64_t stop = (mode == scan_mode::quote ? quote_stops : ends) & ahead;
            if (stop == 0) {
                protect |= ahead;
                at = size;
                break;
            }
            const unsigned last = lowest_bit(stop);
            protect |= ahead & bits_through(last);
            at = last + 1;
            mode = scan_mode::normal;
            break;
        }
        }
    }
    return {protect, mode};
}

// Folds the first `size` bytes of a 64-byte block; the rest of it is scratch.
template <class Bytes>
inline void fold_block(fold_state& state, unsigned char* block, unsigned size) noexcept {
    const std::uint64_t valid = bits_below(size);
    block_marks marks = Bytes::classify(block);
    marks.percent &= valid;
    marks.exclamation &= valid;
    marks.quote &= valid;
    marks.newline &= valid;

    // A chunk ends at a newline, or at its 511th byte if no newline comes first.
    std::uint64_t ends = marks.newline;
    const unsigned cut = static_cast<unsigned>(CHUNK_TEXT_MAX - 1 - state.chunk_used);
    if (cut < size && (marks.newline & bits_below(cut)) == 0) {
        ends |= std::uint64_t{1} << cut;
    }
    state.chunk_used = static_cast<std::uint16_t>(ends != 0 ? size - 1 - highest_bit(ends)
                                                            : state.chunk_used + size);

    if (state.mode == scan_mode::normal && (marks.percent | marks.exclamation | marks.quote) == 0) {
        Bytes::fold_letters(block, 0);
        return;
    }
    const block_scan scan = scan_block(state.mode, marks, ends, size);
    state.mode = scan.mode;
    const std::uint64_t protect = scan.protect & valid;
    if (protect != valid) {
        Bytes::fold_letters(block, protect);
    }
}

template <class Bytes>
inline void fold_stream(fold_state& state, char* data, std::size_t size) noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(data);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    std::size_t at = 0;
    for (; size - at >= BLOCK_SIZE; at += BLOCK_SIZE) {
        fold_block<Bytes>(state, bytes + at, BLOCK_SIZE);
    }
    if (at < size) {
        // The last partial block is folded in a padded copy so that no kernel
        // ever loads past the end of the caller's data.
        alignas(BLOCK_SIZE) unsigned char tail[BLOCK_SIZE] = {};
        const std::size_t rest = size - at;
        std::memcpy(tail, bytes + at, rest);
        fold_block<Bytes>(state, tail, static_cast<unsigned>(rest));
        std::memcpy(bytes + at, tail, rest);
    }
}

}  // namespace
