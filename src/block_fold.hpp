// The streaming fold, written once over 64-byte blocks and bit masks.
//
// A kernel supplies a `Bytes` type that knows how to find the marks in a
// 64-byte block (one bit per byte), how to fold the letters of a block
// outside a mask of protected bytes, and how to take the running parity of a
// mask (`prefix_xor`); everything else is here. The work per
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

// Bits above `at`, for at < 64.
constexpr std::uint64_t bits_above(unsigned at) noexcept { return ~std::uint64_t{1} << at; }

// All bits if `condition` holds, else none.
constexpr std::uint64_t all_if(bool condition) noexcept { return -static_cast<std::uint64_t>(condition); }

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

// Bit i of the result is the parity of bits 0 to i of `bits`.
constexpr std::uint64_t portable_prefix_xor(std::uint64_t bits) noexcept {
    for (unsigned shift = 1; shift < BLOCK_SIZE; shift *= 2) {
        bits ^= bits << shift;
    }
    return bits;
}

constexpr std::uint64_t ODD_BITS = 0xAAAAAAAAAAAAAAAAULL;

// The bytes that a '!' escapes, for runs of '!' read left to right: the first
// '!' of a run escapes the second, the third the fourth, and the byte after
// the run is escaped when the run is odd. `next_escaped` says whether the
// first byte of the next block is escaped. Every '!' counts, wherever it
// stands: the caller sorts out those that stand inside quotes or comments.
inline std::uint64_t escaped_bytes(std::uint64_t bangs, bool& next_escaped) noexcept {
    const std::uint64_t run_starts = bangs & ~(bangs << 1);
    // Adding a run's start bit to the run clears it and carries into the byte
    // after, so this sum flips exactly the runs that start on an odd bit, and
    // the byte after each; on those runs the escaped bytes are the even ones.
    std::uint64_t sum = 0;
    next_escaped = __builtin_add_overflow(bangs, run_starts & ODD_BITS, &sum);
    const std::uint64_t odd_runs = sum ^ bangs;
    return (bangs << 1) & (ODD_BITS ^ odd_runs);
}

// Finds what a full 64-byte block protects with bit operations only, where
// the block does not start with an escaped byte and every chunk that ends in
// it ends at a newline. Quotes are paired by a running parity that restarts
// after each newline, and a comment runs from the first '%' outside quotes
// and escapes up to the next newline.
//
// That reading takes every '!' for an escape, also inside a quoted span,
// where it is an ordinary byte. It only matters where such a '!' stands right
// before the closing quote: then the quote would be lost. Blocks with such a
// pair outside comments return false and take the mark-by-mark walk.
//
// What the block before left open (a quote or a comment) only enters at the
// end, so that one block's work hardly waits for the one before.
template <class Bytes>
[[gnu::always_inline]] inline bool scan_full_block(scan_mode mode, const block_marks& marks,
                                                   block_scan& scan) noexcept {
    bool next_escaped = false;
    const std::uint64_t escaped = escaped_bytes(marks.exclamation, next_escaped);
    const std::uint64_t quotes = marks.quote & ~escaped;

    // Bits from each opening quote up to, not including, its closing quote.
    std::uint64_t quoted = Bytes::prefix_xor(quotes);
    // A chunk ending inside a quote restarts the parity after its newline.
    for (std::uint64_t open = quoted & marks.newline; open != 0;) {
        const std::uint64_t after = bits_above(lowest_bit(open));
        quoted ^= after;
        open = quoted & marks.newline & after;
    }
    // Up to and including the first newline; the whole block if it has none.
    const std::uint64_t first_chunk = marks.newline ^ (marks.newline - 1);
    const bool quote_came_in = mode == scan_mode::quote;
    const bool comment_came_in = mode == scan_mode::comment;
    quoted ^= first_chunk & all_if(quote_came_in);

    // A carry from each comment's first '%' runs up to its newline; what is
    // left over at the top is a comment that goes on into the next block.
    const std::uint64_t starts = marks.percent & ~escaped & ~quoted;
    const std::uint64_t not_newlines = ~marks.newline;
    std::uint64_t sum = 0;
    const bool comment_went_on = __builtin_add_overflow(not_newlines, starts, &sum);
    const std::uint64_t comment = (sum ^ not_newlines) | starts | (first_chunk & all_if(comment_came_in));

    if ((marks.quote & escaped & (quoted << 1) & ~comment) != 0) [[unlikely]] {
        return false;
    }
    scan.protect = comment | quoted | escaped;
    // Without branches, which would guess wrong as often as right: the
    // comment goes before the quote, the quote before the escape.
    const unsigned comment_goes_on = static_cast<unsigned>(comment_went_on) |
                                     (static_cast<unsigned>(comment_came_in) & static_cast<unsigned>(marks.newline == 0));
    const auto quote_goes_on = static_cast<unsigned>((quoted & not_newlines) >> 63);
    const unsigned mode_bits = ((comment_goes_on | quote_goes_on) << 1) |
                               comment_goes_on | (static_cast<unsigned>(next_escaped) & ~quote_goes_on);
    scan.mode = static_cast<scan_mode>(mode_bits);
    return true;
}

// Where the stream stands while a kernel runs through it. The chunk's start
// is kept as a position in the caller's data (before it, for a chunk begun in
// an earlier call), so that moving it on needs no arithmetic on the way.
struct stream_position {
    scan_mode mode;
    std::ptrdiff_t chunk_start;
};

// Folds the first `size` bytes of a 64-byte block at `offset` in the data;
// the rest of the block is scratch. This is the general way, which any block
// can take: a chunk may be cut anywhere in it.
template <class Bytes>
inline void fold_any_block(stream_position& at, unsigned char* block, std::ptrdiff_t offset,
                           unsigned size) noexcept {
    const std::uint64_t valid = bits_below(size);
    block_marks marks = Bytes::classify(block);
    marks.percent &= valid;
    marks.exclamation &= valid;
    marks.quote &= valid;
    marks.newline &= valid;

    // A chunk ends at a newline, or at its 511th byte if no newline comes first.
    std::uint64_t ends = marks.newline;
    const std::ptrdiff_t cut = at.chunk_start + static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX) - 1 - offset;
    if (cut < static_cast<std::ptrdiff_t>(size) && (marks.newline & bits_below(static_cast<unsigned>(cut))) == 0) {
        ends |= std::uint64_t{1} << cut;
    }
    if (ends != 0) {
        at.chunk_start = offset + highest_bit(ends) + 1;
    }
    const block_scan scan = scan_block(at.mode, marks, ends, size);
    at.mode = scan.mode;
    const std::uint64_t protect = scan.protect & valid;
    if (protect != valid) {
        Bytes::fold_letters(block, protect);
    }
}

// Folds a full 64-byte block at `offset`: the quick way when no chunk is cut
// inside it and it does not start with an escaped byte, else the general way.
template <class Bytes>
[[gnu::always_inline]] inline void fold_full_block(stream_position& at, unsigned char* block,
                                                   std::ptrdiff_t offset) noexcept {
    const std::ptrdiff_t cut = at.chunk_start + static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX) - 1 - offset;
    if (cut < static_cast<std::ptrdiff_t>(BLOCK_SIZE) || at.mode == scan_mode::escape) [[unlikely]] {
        fold_any_block<Bytes>(at, block, offset, BLOCK_SIZE);
        return;
    }
    const block_marks marks = Bytes::classify(block);
    const std::ptrdiff_t after_newline = offset + highest_bit(marks.newline | 1U) + 1;
    at.chunk_start = marks.newline != 0 ? after_newline : at.chunk_start;
    block_scan scan{};
    if (!scan_full_block<Bytes>(at.mode, marks, scan)) [[unlikely]] {
        scan = scan_block(at.mode, marks, marks.newline, BLOCK_SIZE);
    }
    at.mode = scan.mode;
    Bytes::fold_letters(block, scan.protect);
}

template <class Bytes>
inline void fold_stream(fold_state& state, char* data, std::size_t size) noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(data);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    stream_position at{state.mode, -static_cast<std::ptrdiff_t>(state.chunk_used)};
    const auto end = static_cast<std::ptrdiff_t>(size);
    std::ptrdiff_t offset = 0;
    for (; end - offset >= static_cast<std::ptrdiff_t>(BLOCK_SIZE); offset += BLOCK_SIZE) {
        fold_full_block<Bytes>(at, bytes + offset, offset);
    }
    if (offset < end) {
        // The last partial block is folded in a padded copy so that no kernel
        // ever loads past the end of the caller's data.
        alignas(BLOCK_SIZE) unsigned char tail[BLOCK_SIZE] = {};
        const auto rest = static_cast<std::size_t>(end - offset);
        std::memcpy(tail, bytes + offset, rest);
        fold_any_block<Bytes>(at, tail, offset, static_cast<unsigned>(rest));
        std::memcpy(bytes + offset, tail, rest);
    }
    state.mode = at.mode;
    state.chunk_used = static_cast<std::uint16_t>(end - at.chunk_start);
}

}  // namespace
