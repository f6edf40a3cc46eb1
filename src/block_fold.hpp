// The streaming fold, written once over 64-byte blocks and bit masks.
//
// A kernel supplies a `Bytes` type that knows how to find the marks in a
// 64-byte block (one bit per byte) and how to fold the letters of a block
// outside a mask of protected bytes, and it names the vector of 64-bit lanes
// (`Bytes::lanes`, `Bytes::LANES` of them) on which the masks of several
// blocks are worked out side by side, with a bit for each lane that is not
// zero (`Bytes::nonzero_lanes`); everything else is here.
//
// The work is spent on the marks, not on every byte. A group of blocks
// without marks is folded with no decision per byte or per block. Otherwise
// each block's protected bytes are found with a fixed sequence of bit
// operations, done for all blocks of a group at once and for every way the
// block before may have ended (in plain text, in a quote, in a comment); a
// short walk through the group then picks, block by block, the answer that
// fits. Blocks the bit operations cannot settle go mark by mark.
//
// Each kernel's file includes this header once and compiles it for its own
// instruction set; the anonymous namespace keeps those copies apart, so the
// linker can never hand a baseline caller a copy built for AVX2.
#pragma once

#include <cstddef>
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

// Walks a block from mark to mark: the general way, right for any block.
// `ends` has a bit on the last byte of every chunk that ends inside the
// block; no mask has bits at or above `size`.
[[gnu::noinline]] block_scan scan_block(scan_mode mode, const block_marks& marks, std::uint64_t ends,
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

// Where the stream stands while a kernel runs through it. The chunk's start
// is kept as a position in the caller's data (before it, for a chunk begun in
// an earlier call), so that moving it on costs one select per block.
struct stream_position {
    scan_mode mode;
    std::ptrdiff_t chunk_start;
};

// Where the last byte of the chunk begun at `chunk_start` falls, counted
// from `offset`.
inline std::ptrdiff_t chunk_cut(std::ptrdiff_t chunk_start, std::ptrdiff_t offset) noexcept {
    return chunk_start + static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX) - 1 - offset;
}

// A group's block `lane`, and where it stands in the data.
template <class Byte>
Byte* lane_block(Byte* group, unsigned lane) noexcept {
    return group + std::size_t{lane} * BLOCK_SIZE;
}
inline std::ptrdiff_t lane_offset(std::ptrdiff_t offset, unsigned lane) noexcept {
    return offset + static_cast<std::ptrdiff_t>(std::size_t{lane} * BLOCK_SIZE);
}

// The bytes in a group of Bytes::LANES blocks.
template <class Bytes>
constexpr auto GROUP_SIZE = static_cast<std::ptrdiff_t>(std::size_t{Bytes::LANES} * BLOCK_SIZE);

// Folds the first `size` bytes of a 64-byte block at `offset` in the data,
// mark by mark; the rest of the block is scratch. A chunk may be cut
// anywhere in it. The position goes in and out by value, so that the
// caller's copy can stay in registers.
template <class Bytes>
[[gnu::noinline]] stream_position fold_any_block(stream_position at, unsigned char* block, std::ptrdiff_t offset,
                                                 unsigned size) noexcept {
    const std::uint64_t valid = bits_below(size);
    block_marks marks = Bytes::classify(block);
    marks.percent &= valid;
    marks.exclamation &= valid;
    marks.quote &= valid;
    marks.newline &= valid;

    // A chunk ends at a newline, or at its 511th byte if no newline comes first.
    std::uint64_t ends = marks.newline;
    const std::ptrdiff_t cut = chunk_cut(at.chunk_start, offset);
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
    return at;
}

constexpr std::uint64_t ODD_BITS = 0xAAAAAAAAAAAAAAAAULL;

// Bit 63 of each lane, moved down to bit 0.
template <class V>
[[gnu::always_inline]] inline V top_bit(V lanes) noexcept {
    return lanes >> 63;
}

// 1 in each lane that is not zero, else 0.
template <class V>
[[gnu::always_inline]] inline V any_bit(V lanes) noexcept {
    return (lanes | (V{} - lanes)) >> 63;
}

// 1 in each lane where `a + b` carried out of bit 63, else 0.
template <class V>
[[gnu::always_inline]] inline V carry_out(V a, V b, V sum) noexcept {
    return top_bit((a & b) | ((a | b) & ~sum));
}

// How a block leaves the stream, packed for the walk: for each way the block
// before may have ended, a byte at 8 times that scan_mode's value holding the
// scan_mode this block ends in, or STOP_MARK when the bit operations cannot
// settle the block. A block after an escape is never settled by them.
constexpr std::uint64_t STOP_MARK = 4;

template <class V>
[[gnu::always_inline]] inline V ending_code(V comment_goes_on, V quote_goes_on, V escape_goes_on, V conflict) noexcept {
    const V comment_or_quote = comment_goes_on | quote_goes_on;
    const V mode = (comment_or_quote << 1) | comment_goes_on | (escape_goes_on & (comment_or_quote ^ 1));
    return mode | (conflict << 2);
}

// The marks of each block of a group, one vector of lanes per kind of mark,
// lane k for block k.
template <class V>
struct group_lanes {
    V percent;
    V exclamation;
    V quote;
    V ends;  // the last byte of each chunk: newlines and cuts
};

template <class V>
block_marks lane_marks(const group_lanes<V>& marks, unsigned lane) noexcept {
    return {marks.percent[lane], marks.exclamation[lane], marks.quote[lane], marks.ends[lane]};
}

template <class Bytes>
[[gnu::always_inline]] inline group_lanes<typename Bytes::lanes> classify_group(const unsigned char* group) noexcept {
    group_lanes<typename Bytes::lanes> marks{};
    for (unsigned lane = 0; lane < Bytes::LANES; ++lane) {
        const block_marks found = Bytes::classify(lane_block(group, lane));
        marks.percent[lane] = found.percent;
        marks.exclamation[lane] = found.exclamation;
        marks.quote[lane] = found.quote;
        marks.ends[lane] = found.newline;
    }
    return marks;
}

// What the bit operations make of each block of a group, one array entry
// per block.
template <unsigned LANES>
struct group_answers {
    // Indexed by how the block before ended (a scan_mode value); the escape
    // row is never used.
    alignas(64) std::uint64_t protect[4][LANES];
    alignas(64) std::uint64_t endings[LANES];
};

// Works out, for the blocks of a group side by side, what each protects and
// how it ends, for each way the block before may have ended. No mark may
// stand on the last byte of a chunk (a newline never is one).
//
// The reading of '!' here takes every '!' for an escape, also inside a
// quoted span, where it is an ordinary byte; that matters only where such a
// '!' stands right before the closing quote, and such blocks are marked to be
// walked mark by mark. The answers for a block after a quote or a comment
// differ from those after plain text only up to the block's first chunk end.
template <class Bytes, unsigned LANES = Bytes::LANES>
[[gnu::always_inline]] inline void answer_lanes(const group_lanes<typename Bytes::lanes>& marks,
                                                group_answers<LANES>& out) noexcept {
    using V = typename Bytes::lanes;
    const V percent = marks.percent;
    const V bang = marks.exclamation;
    const V quote = marks.quote;
    const V ends = marks.ends;

    // Escapes: the first '!' of a run escapes the second, the third the
    // fourth, and the byte after the run when the run is odd. Adding a run's
    // start bit to the run clears it and carries into the byte after, so the
    // sum flips exactly the runs that start on an odd bit, and the byte after
    // each; on those runs the escaped bytes are the even ones.
    const V run_starts = bang & ~(bang << 1);
    const V odd_starts = run_starts & ODD_BITS;
    const V bang_sum = bang + odd_starts;
    const V escape_goes_on = carry_out(bang, odd_starts, bang_sum);
    const V escaped = (bang << 1) & (ODD_BITS ^ bang_sum ^ bang);
    const V quotes = quote & ~escaped;

    // Quote parity: bit i is the parity of the quotes from the start of its
    // chunk up to i, so it marks each opening quote and what follows up to,
    // not including, the closing one. Each step doubles the reach. Most
    // chunks close their quotes, so the parity is first taken across chunk
    // ends; only where a chunk ends inside a quote is it taken again,
    // restarting after each end.
    V quoted = quotes;
    for (unsigned reach = 1; reach < BLOCK_SIZE; reach *= 2) {
        quoted ^= quoted << reach;
    }
    if (Bytes::nonzero_lanes(quoted & ends) != 0) [[unlikely]] {
        quoted = quotes;
        V linked = ~(ends << 1);
        for (unsigned reach = 1; reach < BLOCK_SIZE; reach *= 2) {
            quoted ^= (quoted << reach) & linked;
            linked &= linked << reach;
        }
    }

    // Up to and including the first chunk end; the whole block if it has none.
    const V first_chunk = ends ^ (ends - 1);
    const V not_ends = ~ends;
    const V no_end = top_bit(first_chunk & not_ends);
    const V quoted_after_quote = quoted ^ first_chunk;

    // A comment runs from the first '%' of its chunk outside quotes and
    // escapes up to the chunk's end: a carry from the '%' through the bits
    // that are not ends does it for every chunk at once, and what carries out
    // at the top is a comment that goes on into the next block.
    const V starts = percent & ~escaped & ~quoted;
    const V comment_sum = not_ends + starts;
    const V comment = (comment_sum ^ not_ends) | starts;
    const V comment_goes_on = carry_out(not_ends, starts, comment_sum);

    const V starts_after_quote = percent & ~escaped & ~quoted_after_quote;
    const V comment_sum_after_quote = not_ends + starts_after_quote;
    const V comment_after_quote = (comment_sum_after_quote ^ not_ends) | starts_after_quote;
    const V comment_goes_on_after_quote = carry_out(not_ends, starts_after_quote, comment_sum_after_quote);

    const V comment_after_comment = comment | first_chunk;
    const V comment_goes_on_after_comment = comment_goes_on | no_end;

    // A '"' that the reading above took as escaped, right after a '!' that
    // stands inside a quoted span and outside comments.
    const V doubtful = quote & escaped;
    V conflict{};
    V conflict_after_quote{};
    V conflict_after_comment{};
    if (Bytes::nonzero_lanes(doubtful) != 0) [[unlikely]] {
        conflict = any_bit(doubtful & (quoted << 1) & ~comment);
        conflict_after_quote = any_bit(doubtful & (quoted_after_quote << 1) & ~comment_after_quote);
        conflict_after_comment = any_bit(doubtful & (quoted << 1) & ~comment_after_comment);
    }

    const V quote_goes_on = top_bit(quoted & not_ends);
    const V quote_goes_on_after_quote = top_bit(quoted_after_quote & not_ends);

    const V after_normal = ending_code(comment_goes_on, quote_goes_on, escape_goes_on, conflict);
    const V after_quote =
        ending_code(comment_goes_on_after_quote, quote_goes_on_after_quote, escape_goes_on, conflict_after_quote);
    const V after_comment =
        ending_code(comment_goes_on_after_comment, quote_goes_on, escape_goes_on, conflict_after_comment);
    const V endings = after_normal | (V{} + (STOP_MARK << (8 * static_cast<unsigned>(scan_mode::escape)))) |
                      (after_quote << (8 * static_cast<unsigned>(scan_mode::quote))) |
                      (after_comment << (8 * static_cast<unsigned>(scan_mode::comment)));

    const V protect_normal = comment | quoted | escaped;
    const V protect_quote = comment_after_quote | quoted_after_quote | escaped;
    const V protect_comment = comment_after_comment | quoted | escaped;
    std::memcpy(out.protect[static_cast<unsigned>(scan_mode::normal)], &protect_normal, sizeof protect_normal);
    std::memcpy(out.protect[static_cast<unsigned>(scan_mode::quote)], &protect_quote, sizeof protect_quote);
    std::memcpy(out.protect[static_cast<unsigned>(scan_mode::comment)], &protect_comment, sizeof protect_comment);
    std::memcpy(out.endings, &endings, sizeof endings);
}

// A group that has been classified and, if it has marks, worked out, and
// waits to be walked and folded. Reading the next group while the walk of
// this one still waits on the group before keeps the CPU busy.
template <class Bytes>
struct prepared_group {
    enum class kind : std::uint8_t {
        plain,   // no marks
        marked,  // answers worked out
        lone,    // a chunk is cut where the bit operations cannot see it: block by block
    };
    group_answers<Bytes::LANES> answers;
    group_lanes<typename Bytes::lanes> marks;
    std::ptrdiff_t chunk_start_before;
    kind how;
};

// Classifies the group at `offset` and moves `chunk_start` past it. Only the
// chunks matter here, not how the group before ends.
template <class Bytes>
[[gnu::always_inline]] inline void prepare_group(prepared_group<Bytes>& out, const unsigned char* group,
                                                 std::ptrdiff_t offset, std::ptrdiff_t& chunk_start) noexcept {
    group_lanes<typename Bytes::lanes>& marks = out.marks;
    marks = classify_group<Bytes>(group);
    const unsigned newline_lanes = Bytes::nonzero_lanes(marks.ends);
    const unsigned marked_lanes = Bytes::nonzero_lanes(marks.percent | marks.exclamation | marks.quote);
    out.chunk_start_before = chunk_start;

    // The chunk the group starts in is cut on its 511th byte if no newline
    // comes first: that byte becomes a chunk end like a newline. A mark on it
    // could protect only itself, which changes nothing, so it is taken out:
    // the bit operations count on marks never standing on a chunk end.
    unsigned end_lanes = newline_lanes;
    const std::ptrdiff_t cut = chunk_cut(chunk_start, offset);
    if (cut < GROUP_SIZE<Bytes>) {
        const auto cut_lane = static_cast<unsigned>(cut) / BLOCK_SIZE;
        const auto cut_bit = static_cast<unsigned>(cut) % BLOCK_SIZE;
        const bool newline_first = (newline_lanes & ((1U << cut_lane) - 1)) != 0 ||
                                   (marks.ends[cut_lane] & bits_through(cut_bit)) != 0;
        if (!newline_first) {
            const std::uint64_t cut_mask = std::uint64_t{1} << cut_bit;
            marks.ends[cut_lane] |= cut_mask;
            marks.percent[cut_lane] &= ~cut_mask;
            marks.exclamation[cut_lane] &= ~cut_mask;
            marks.quote[cut_lane] &= ~cut_mask;
            end_lanes |= 1U << cut_lane;
        }
    }
    // A chunk that starts on the group's second byte could be cut on its
    // last one: only a group longer than a chunk can hold that, and it goes
    // block by block.
    if (GROUP_SIZE<Bytes> > static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX) && end_lanes == 1 && marks.ends[0] == 1)
        [[unlikely]] {
        out.how = prepared_group<Bytes>::kind::lone;
        chunk_start = offset + 1 + static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX);
        return;
    }
    if (end_lanes != 0) {
        const unsigned last = highest_bit(end_lanes);
        chunk_start = lane_offset(offset, last) + highest_bit(marks.ends[last]) + 1;
    }
    if (marked_lanes == 0) {
        out.how = prepared_group<Bytes>::kind::plain;
        return;
    }
    out.how = prepared_group<Bytes>::kind::marked;
    answer_lanes<Bytes>(marks, out.answers);
}

// Walks and folds a prepared group, given how the group before ended;
// returns how this one ends.
template <class Bytes>
[[gnu::always_inline]] inline scan_mode finish_group(prepared_group<Bytes>& prepared, scan_mode mode,
                                                     unsigned char* group, std::ptrdiff_t offset) noexcept {
    using kind = typename prepared_group<Bytes>::kind;
    constexpr unsigned LANES = Bytes::LANES;
    if (prepared.how == kind::lone) [[unlikely]] {
        stream_position at{mode, prepared.chunk_start_before};
        for (unsigned lane = 0; lane < LANES; ++lane) {
            at = fold_any_block<Bytes>(at, lane_block(group, lane), lane_offset(offset, lane), BLOCK_SIZE);
        }
        return at.mode;
    }
    if (prepared.how == kind::plain) {
        if (mode == scan_mode::normal) {
            for (unsigned lane = 0; lane < LANES; ++lane) {
                Bytes::fold_letters(lane_block(group, lane), 0);
            }
            return mode;
        }
        answer_lanes<Bytes>(prepared.marks, prepared.answers);
    }
    const group_answers<LANES>& answers = prepared.answers;
    for (unsigned lane = 0; lane < LANES; ++lane) {
        const auto came_in = static_cast<unsigned>(mode);
        const std::uint64_t ending = (answers.endings[lane] >> (8 * came_in)) & 0xFFU;
        std::uint64_t protect = 0;
        if ((ending & STOP_MARK) == 0) [[likely]] {
            protect = answers.protect[came_in][lane];
            mode = static_cast<scan_mode>(ending);
        } else {
            const block_scan scan =
                scan_block(mode, lane_marks(prepared.marks, lane), prepared.marks.ends[lane], BLOCK_SIZE);
            mode = scan.mode;
            protect = scan.protect;
        }
        Bytes::fold_letters(lane_block(group, lane), protect);
    }
    return mode;
}

template <class Bytes>
inline void fold_stream(fold_state& state, char* data, std::size_t size) noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(data);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    stream_position at{state.mode, -static_cast<std::ptrdiff_t>(state.chunk_used)};
    const auto end = static_cast<std::ptrdiff_t>(size);
    std::ptrdiff_t offset = 0;
    if (end >= GROUP_SIZE<Bytes>) {
        // Each group is prepared one step ahead of its walk.
        prepared_group<Bytes> prepared[2];
        unsigned current = 0;
        prepare_group<Bytes>(prepared[current], bytes, 0, at.chunk_start);
        for (;; offset += GROUP_SIZE<Bytes>, current ^= 1U) {
            const std::ptrdiff_t next = offset + GROUP_SIZE<Bytes>;
            const bool more = end - next >= GROUP_SIZE<Bytes>;
            if (more) {
                prepare_group<Bytes>(prepared[current ^ 1U], bytes + next, next, at.chunk_start);
            }
            at.mode = finish_group<Bytes>(prepared[current], at.mode, bytes + offset, offset);
            if (!more) {
                offset = next;
                break;
            }
        }
    }
    for (; end - offset >= static_cast<std::ptrdiff_t>(BLOCK_SIZE); offset += BLOCK_SIZE) {
        at = fold_any_block<Bytes>(at, bytes + offset, offset, BLOCK_SIZE);
    }
    if (offset < end) {
        // The last partial block is folded in a padded copy so that no kernel
        // ever loads past the end of the caller's data.
        alignas(BLOCK_SIZE) unsigned char tail[BLOCK_SIZE] = {};
        const auto rest = static_cast<std::size_t>(end - offset);
        std::memcpy(tail, bytes + offset, rest);
        at = fold_any_block<Bytes>(at, tail, offset, static_cast<unsigned>(rest));
        std::memcpy(bytes + offset, tail, rest);
    }
    state.mode = at.mode;
    state.chunk_used = static_cast<std::uint16_t>(end - at.chunk_start);
}

}  // namespace
