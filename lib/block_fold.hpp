// The streaming fold, written once over 64-byte blocks and bit masks.
//
// A kernel supplies a `Bytes` class template with the byte-level jobs (see
// fold_stream at the end for why a template): load a 64-byte block and
// compare it with a byte, giving a bit mask (bit k for byte k), from which
// byte_jobs finds, once for every kernel, each set of marks a way through
// the scanners needs (all four, '%', '"' and newlines, '%' and newlines, or
// newlines alone); tell whether a span of blocks holds any mark at all, any
// '!' or '"', any '!', or a newline; fold the letters of a block outside a
// mask of protected bytes, reading the block
// from one place and writing it to another (or to the same); and, if it has
// a faster way than the portable one, write a block's mask as bytes.
// A kernel may also declare the vector constants its jobs share
// (`Bytes::constants`): they are then built once per call and handed to
// each job (see byte_jobs). Everything else is here, once for every kernel.
//
// The rules become four small scanners, one per thing to find, each carrying
// at most one bit from a block to the next:
//
//   chunk_scanner    where chunks end (newlines and 511-byte cuts)
//   escape_scanner   the second byte of each escape pair
//   quote_scanner    quoted spans
//   comment_scanner  comment spans
//
// and `block_scanner` composes them, in three ways:
//
//   next                  all four scanners, right for any block;
//   next_without_escapes  for a block without '!' that starts with no
//                         escape carried in: it can carry none out either,
//                         so the escape scanner has nothing to do;
//   next_comments_only    for a block without '!' and '"' that starts
//                         outside quotes and escapes: it stays outside them,
//                         so only chunks and comments are left to find.
//
// Each is one fixed sequence of bit operations, whatever the marks are;
// nothing walks byte by byte, nothing is guessed and undone, and nothing is
// worked out twice. A span without marks in plain text only has its letters
// folded and its newlines counted. The way is chosen per span of blocks, on
// what real code makes predictable (see fold_stream): in LaTeX and Erlang
// nearly every marked span is without '!', and most hold only '%'; in text
// dense with marks nearly none is either.
//
// The engine folds in place, or copies while it folds: it reads every block
// from the input and writes every block, protected bytes included, to the
// output, in the same sweep (see fold_in_place and fold_copying). Or it
// marks: it writes, for each byte, whether the rules protect it, found by
// the same scanners (see marking_protected).
//
// Each kernel's file includes this header once and compiles it for its own
// instruction set; the anonymous namespace keeps those copies apart, so the
// linker can never hand a baseline caller a copy built for AVX2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>

#ifdef __PCLMUL__
#include <wmmintrin.h>
#endif

#include "fold.hpp"
#include "fold_stream.hpp"

namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per kernel, see above

constexpr unsigned BLOCK_SIZE = 64;

// Text without marks, in plain text, needs only its letters folded; it is
// looked for in spans of SPAN_BLOCKS blocks (`Bytes::has_marks`), and the
// way through the scanners is chosen per span too. Two blocks are fastest on
// every text measured, real source code included; the macro is there to
// measure others (bench/engines_ab.sh).
#ifndef CASEFOLD_SPAN_BLOCKS
#define CASEFOLD_SPAN_BLOCKS 2
#endif
constexpr unsigned SPAN_BLOCKS = CASEFOLD_SPAN_BLOCKS;
constexpr std::ptrdiff_t PLAIN_SPAN = SPAN_BLOCKS * std::ptrdiff_t{BLOCK_SIZE};

// Where block `block` of a span starts, from the span's start. The block is
// made signed first: where ptrdiff_t is no wider than unsigned (wasm32), the
// product would otherwise be unsigned.
constexpr std::ptrdiff_t span_block_start(unsigned block) noexcept {
    return std::ptrdiff_t{BLOCK_SIZE} * static_cast<std::ptrdiff_t>(block);
}

struct block_marks {
    std::uint64_t percent = 0;
    std::uint64_t exclamation = 0;
    std::uint64_t quote = 0;
    std::uint64_t newline = 0;
};

// Bits 0 to size - 1, for size < 64.
constexpr std::uint64_t bits_below(unsigned size) noexcept { return (std::uint64_t{1} << size) - 1; }

constexpr std::uint64_t ODD_BITS = 0xAAAAAAAAAAAAAAAAULL;

// `condition`, told to the compiler as true half the time: for a condition
// that is seldom predictable, such as whether a block holds a newline, that
// makes it select between two values rather than branch.
constexpr bool even_chance(bool condition) noexcept {
    return __builtin_expect_with_probability(static_cast<long>(condition), 1L, 0.5) != 0;
}

// Bit i of the result is the parity of bits 0 to i of `bits`: a carry-less
// multiply by all ones where the kernel is built with one, else six shifts.
inline std::uint64_t prefix_xor(std::uint64_t bits) noexcept {
#ifdef __PCLMUL__
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
#else
    for (unsigned reach = 1; reach < BLOCK_SIZE; reach *= 2) {
        bits ^= bits << reach;
    }
    return bits;
#endif
}

// From each bit of `starts` up to and including the next bit of `stops` (or
// to bit 63), and whether a span runs on past bit 63. One add does it for
// every span at once: a start's carry runs through the bits that are not
// stops and comes to rest on the stop. At most one start may stand in the
// bits after a stop up to and including the next one, unless a span from an
// earlier start covers it already.
struct spans {
    std::uint64_t covered;
    bool runs_on;
};

constexpr spans spans_to_stops(std::uint64_t starts, std::uint64_t stops) noexcept {
    const std::uint64_t through = ~stops;
    std::uint64_t sum = 0;
    const bool runs_on = __builtin_add_overflow(through, starts, &sum);
    return {(sum ^ through) | starts, runs_on};
}

// Where chunks end: after each newline, and on the 511th byte of a chunk that
// has no newline before it.
//
// What is kept is the last block that held a chunk end, and its ends: enough
// to tell where the current chunk started, which matters only once a cut can
// be near. Positions are in the caller's data, negative for a chunk begun in
// an earlier piece.
class chunk_scanner {
public:
    explicit chunk_scanner(std::ptrdiff_t chunk_start) noexcept
        : last_end_block_(chunk_start - static_cast<std::ptrdiff_t>(BLOCK_SIZE)), last_ends_(std::uint64_t{1} << 63) {}

    // The last block that held a chunk end.
    [[nodiscard]] std::ptrdiff_t last_end_block() const noexcept { return last_end_block_; }

    [[nodiscard]] std::ptrdiff_t chunk_start() const noexcept {
        return last_end_block_ + static_cast<std::ptrdiff_t>(BLOCK_SIZE) - __builtin_clzll(last_ends_);
    }

    // The last byte of each chunk that ends in the `size` bytes of the block
    // at `offset`. A mark on a cut byte could protect only that byte, which
    // changes nothing, so it is taken out of `marks`: then no mark ever
    // stands on a chunk's last byte, and nothing carries over a cut.
    std::uint64_t next(block_marks& marks, std::ptrdiff_t offset, unsigned size = BLOCK_SIZE) noexcept {
        std::uint64_t ends = marks.newline;
        // The current chunk starts at most a block after the last block with
        // an end, so only this far from it can its 511th byte fall here.
        if (offset - last_end_block_ > static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX - BLOCK_SIZE)) [[unlikely]] {
            // Never negative: the current chunk has fewer than CHUNK_TEXT_MAX bytes behind it.
            const std::ptrdiff_t cut = chunk_start() + static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX) - 1 - offset;
            if (cut < static_cast<std::ptrdiff_t>(size) &&
                (marks.newline & bits_below(static_cast<unsigned>(cut))) == 0) {
                const std::uint64_t cut_bit = std::uint64_t{1} << cut;
                ends |= cut_bit;
                marks.percent &= ~cut_bit;
                marks.exclamation &= ~cut_bit;
                marks.quote &= ~cut_bit;
            }
        }
        remember(ends, offset);
        return ends;
    }

    // Only the newlines of the block at `offset`, in which no chunk can be
    // cut. Nothing else is looked at, so this may be a block that came after
    // others whose newlines were never followed.
    void follow_newlines(std::uint64_t newlines, std::ptrdiff_t offset) noexcept { remember(newlines, offset); }

private:
    void remember(std::uint64_t ends, std::ptrdiff_t offset) noexcept {
        const bool moved = even_chance(ends != 0);
        last_end_block_ = moved ? offset : last_end_block_;
        last_ends_ = moved ? ends : last_ends_;
    }

    std::ptrdiff_t last_end_block_;
    std::uint64_t last_ends_;  // never 0
};

// The second byte of each escape pair. In a run of '!' the first escapes the
// second, the third the fourth, and the byte after the run is escaped when
// the run is odd.
//
// Quotes are not looked at: inside a quoted span '!' means nothing, and this
// takes it for an escape all the same. That is harmless, because the only
// bytes such a false escape can reach are inside the span, or its closing
// quote, which closes the span whether or not it is read as escaped (see
// quote_scanner). Nor can a run or a pair reach over a chunk's end: a
// newline is no '!', and there is no mark on a cut byte.
class escape_scanner {
public:
    explicit escape_scanner(bool escape_next) noexcept : escape_next_(escape_next ? 1 : 0) {}

    [[nodiscard]] bool escape_next() const noexcept { return escape_next_ != 0; }

    std::uint64_t next(std::uint64_t exclamation) noexcept {
        const std::uint64_t escaped_first = escape_next_;
        // A '!' that is itself escaped opens nothing.
        const std::uint64_t openers = exclamation & ~escaped_first;
        // Adding a run's first bit clears the run and carries into the byte
        // after it. Done for the runs that start on an odd bit, it flips
        // exactly those runs and the byte after each, where the escaped bytes
        // are the even ones; elsewhere they are the odd ones.
        const std::uint64_t run_starts = openers & ~(openers << 1);
        const std::uint64_t odd_starts = run_starts & ODD_BITS;
        std::uint64_t sum = 0;
        escape_next_ = __builtin_add_overflow(openers, odd_starts, &sum) ? 1 : 0;
        const std::uint64_t odd_runs = sum ^ openers;
        return ((openers << 1) & (ODD_BITS ^ odd_runs)) | escaped_first;
    }

    // For a block of `size` < 64 bytes: whether the byte after them is escaped.
    void end_early(std::uint64_t escaped, unsigned size) noexcept { escape_next_ = (escaped >> size) & 1U; }

private:
    std::uint64_t escape_next_;  // 1 when the next block's first byte is escaped
};

// Quoted spans, both quotes included.
//
// A '"' that the escape scanner found escaped always leaves the scanner
// outside a span: in plain text it is escaped and opens nothing; inside a
// span the '!' before it means nothing and it closes the span. So such a
// quote resets the span state, just like a chunk's end. Between two resets
// the bytes inside spans are the running parity of the other quotes.
class quote_scanner {
public:
    explicit quote_scanner(bool in_quote) noexcept : in_quote_(in_quote ? 1 : 0) {}

    [[nodiscard]] bool in_quote() const noexcept { return in_quote_ != 0; }

    std::uint64_t next(std::uint64_t quote, std::uint64_t escaped, std::uint64_t ends) noexcept {
        const std::uint64_t toggles = quote & ~escaped;  // quotes that open or close a span
        const std::uint64_t resets = ends | (quote & escaped);
        const std::uint64_t parity = prefix_xor(toggles);
        // After each reset the parity must start again from outside: each
        // stretch takes back what it inherited from the bits before it, and
        // the first stretch takes in the state the block starts in.
        const std::uint64_t inherited = ((parity << 1) & (resets << 1)) | in_quote_;
        const std::uint64_t inside = parity ^ spans_to_stops(inherited, resets).covered;
        // `inside`: from each opening quote up to, not including, its closing one.
        in_quote_ = (inside & ~resets) >> 63;
        return inside | toggles;
    }

private:
    std::uint64_t in_quote_;  // 1 when the next block starts inside a span
};

// Comment spans: from the first '%' of a chunk outside quotes and escapes to
// the chunk's end. Marks after that '%' may have been misread by the other
// scanners, which look only at plain text; the comment covers them all.
class comment_scanner {
public:
    explicit comment_scanner(bool in_comment) noexcept : in_comment_(in_comment ? 1 : 0) {}

    [[nodiscard]] bool in_comment() const noexcept { return in_comment_ != 0; }

    std::uint64_t next(std::uint64_t openers, std::uint64_t ends) noexcept {
        const spans comments = spans_to_stops(openers | in_comment_, ends);
        in_comment_ = comments.runs_on ? 1 : 0;
        return comments.covered;
    }

private:
    std::uint64_t in_comment_;  // 1 when the next block starts inside a comment
};

// The rules of one block: which of its bytes are protected.
//
// A template over the way of reading and writing, which it looks at only to
// tell marking from folding, for the same reason as the kernels' jobs (see
// fold_stream at the end): shared by both engines, clang called its `next`
// out of line in the AVX2 kernel folding in place.
template <class Where>
class block_scanner {
public:
    explicit block_scanner(const fold_state& state) noexcept
        : chunks_(-static_cast<std::ptrdiff_t>(state.chunk_used)),
          escapes_(state.escape_next),
          quotes_(state.in_quote),
          comments_(state.in_comment) {}

    // Whether the next block starts in plain text, where a block without
    // marks protects nothing.
    [[nodiscard]] bool in_plain_text() const noexcept {
        return !escapes_.escape_next() && !quotes_.in_quote() && !comments_.in_comment();
    }

    // The protected bytes of the block at `offset`: the scanners composed.
    // A last block may hold `size` < 64 bytes; no mask then has bits at or
    // above `size`, and only the escape carry needs to know where it ends.
    std::uint64_t next(block_marks marks, std::ptrdiff_t offset, unsigned size = BLOCK_SIZE) noexcept {
        const std::uint64_t found = marks_of(marks);
        const std::uint64_t ends = chunks_.next(marks, offset, size);
        const std::uint64_t escaped = escapes_.next(marks.exclamation);
        if (size < BLOCK_SIZE) {
            escapes_.end_early(escaped, size);
        }
        const std::uint64_t quoted = quotes_.next(marks.quote, escaped, ends);
        const std::uint64_t comment = comments_.next(marks.percent & ~escaped & ~quoted, ends);
        return escaped | quoted | comment | found;
    }

    // Whether the next block starts with no escape carried in (and outside
    // quotes): a block without '!' (and '"') leaves it so.
    [[nodiscard]] bool outside_escapes() const noexcept { return !escapes_.escape_next(); }
    [[nodiscard]] bool outside_quotes_and_escapes() const noexcept {
        return !escapes_.escape_next() && !quotes_.in_quote();
    }

    // The same for a block that holds no '!' and no '"', starting outside
    // quotes and escapes: only comments are left to find.
    std::uint64_t next_comments_only(block_marks marks, std::ptrdiff_t offset) noexcept {
        const std::uint64_t found = marks_of(marks);
        const std::uint64_t ends = chunks_.next(marks, offset);
        return comments_.next(marks.percent, ends) | found;
    }

    // The same for a block that holds no '!', starting outside escapes:
    // quotes and comments are left to find.
    std::uint64_t next_without_escapes(block_marks marks, std::ptrdiff_t offset) noexcept {
        const std::uint64_t found = marks_of(marks);
        const std::uint64_t ends = chunks_.next(marks, offset);
        const std::uint64_t quoted = quotes_.next(marks.quote, 0, ends);
        const std::uint64_t comment = comments_.next(marks.percent & ~quoted, ends);
        return quoted | comment | found;
    }

    // Chunks only, for a block that holds no marks.
    void skip_block(std::uint64_t newlines, std::ptrdiff_t offset) noexcept {
        block_marks marks;
        marks.newline = newlines;
        chunks_.next(marks, offset);
    }

    // The same for a block without cuts, see chunk_scanner::follow_newlines.
    void follow_newlines(std::uint64_t newlines, std::ptrdiff_t offset) noexcept {
        chunks_.follow_newlines(newlines, offset);
    }

    [[nodiscard]] std::ptrdiff_t last_end_block() const noexcept { return chunks_.last_end_block(); }

    void save(fold_state& state, std::ptrdiff_t end) const noexcept {
        state.escape_next = escapes_.escape_next();
        state.in_quote = quotes_.in_quote();
        state.in_comment = comments_.in_comment();
        state.chunk_used = static_cast<std::uint16_t>(end - chunks_.chunk_start());
    }

private:
    // What the scanners find protects every letter it should, and other
    // bytes as it happens; a mark, which is no letter, only where it opens
    // no span, or stands on a chunk's cut. Where every byte's protection is
    // wanted (Where::marks), the marks are added: each is protected wherever
    // it stands, since it either opens a span or is inside one. Every other
    // byte is protected exactly where a letter in its place would be, for
    // the scanners look at nothing else. Folding adds nothing.
    static std::uint64_t marks_of(const block_marks& marks) noexcept {
        if constexpr (Where::marks) {
            return marks.percent | marks.exclamation | marks.quote;
        } else {
            return 0;
        }
    }

    chunk_scanner chunks_;
    escape_scanner escapes_;
    quote_scanner quotes_;
    comment_scanner comments_;
};

// Where the engine reads the bytes of the stream and where it writes them:
// one buffer for both, or the caller's input and output. The engine is
// compiled once for each, so that folding in place is the same code it would
// be if copying did not exist, with one pointer for both. Both take the
// caller's chars as the bytes they are.
class fold_in_place {
public:
    static constexpr bool copies = false;
    static constexpr bool marks = false;

    explicit fold_in_place(char* data) noexcept
        : bytes_(reinterpret_cast<unsigned char*>(data)) {}  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)

    [[nodiscard]] const unsigned char* in(std::ptrdiff_t offset) const noexcept { return bytes_ + offset; }
    [[nodiscard]] unsigned char* out(std::ptrdiff_t offset) const noexcept { return bytes_ + offset; }

private:
    unsigned char* bytes_;
};

// `in` and `out` are the same, or do not overlap. The same works because a
// block that has been written is read again only for its newlines, which
// folding leaves where they were.
class fold_copying {
public:
    static constexpr bool copies = true;
    static constexpr bool marks = false;

    fold_copying(const char* in, char* out) noexcept
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        : from_(reinterpret_cast<const unsigned char*>(in)), to_(reinterpret_cast<unsigned char*>(out)) {}

    [[nodiscard]] const unsigned char* in(std::ptrdiff_t offset) const noexcept { return from_ + offset; }
    [[nodiscard]] unsigned char* out(std::ptrdiff_t offset) const noexcept { return to_ + offset; }

private:
    const unsigned char* from_;
    unsigned char* to_;
};

// Reads the caller's input and writes, for each byte, 1 to `mask` where it
// is protected and 0 where it is not. `in` and `mask` do not overlap: the
// engine reads a block again for its newlines after it has written it.
class marking_protected {
public:
    static constexpr bool copies = true;
    static constexpr bool marks = true;

    marking_protected(const char* in, unsigned char* mask) noexcept
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        : from_(reinterpret_cast<const unsigned char*>(in)), to_(mask) {}

    [[nodiscard]] const unsigned char* in(std::ptrdiff_t offset) const noexcept { return from_ + offset; }
    [[nodiscard]] unsigned char* out(std::ptrdiff_t offset) const noexcept { return to_ + offset; }

private:
    const unsigned char* from_;
    unsigned char* to_;
};

// The 64 bytes at `to`: 1 for each set bit of `protect`, byte k for bit k,
// and 0 for each clear one, for a kernel without a `write_mask` of its own. Each byte of `protect` is copied into all eight
// bytes of a word, each of which keeps its own bit; adding 0x7F to a byte
// then sets its high bit just where that bit was set, and no byte carries.
inline void write_protect_mask(unsigned char* to, std::uint64_t protect) noexcept {
    constexpr std::uint64_t every_byte = 0x0101010101010101ULL;
    for (unsigned at = 0; at < BLOCK_SIZE; at += 8) {
        const std::uint64_t bits = (protect >> at) & 0xFFU;
        const std::uint64_t kept = ((bits * every_byte) & 0x8040201008040201ULL) + 0x7F7F7F7F7F7F7F7FULL;
        std::uint64_t bytes = (kept >> 7) & every_byte;
        if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
            bytes = __builtin_bswap64(bytes);
        }
        __builtin_memcpy(to + at, &bytes, sizeof bytes);
    }
}

// A kernel's byte-level jobs, with the vector constants they need. A kernel
// that declares `Bytes::constants` has them built once per call here and
// handed to each job: held as values the compiler cannot see through, they
// stay in registers (or one load away) instead of being rebuilt from
// immediates for every block, which is what compilers do with the constants
// of each job when the vector registers run short.
template <class Bytes>
class byte_jobs {
    // constexpr, so never initialised at run time; clang-tidy 14 says it may
    // be when the target is wasm32.
    // NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
    static constexpr bool has_constants = requires { typename Bytes::constants; };
    // A kernel may still write the four finders itself (`Bytes::classify`,
    // `comment_marks`, `quote_marks`, `newlines`): the AVX-512 kernel does,
    // whose compiled loops folded text dense with marks in place a twentieth
    // slower over the shared ones, for no reason that its code shows.
    // NOLINTNEXTLINE(bugprone-dynamic-static-initializers): constexpr, as above
    static constexpr bool own_finders = requires { &Bytes::classify; };
    struct none {};

public:
    // The marks of a block, written once for every kernel over its own load
    // and compare (see find).
    [[nodiscard]] block_marks classify(const unsigned char* block) const noexcept {
        if constexpr (own_finders) {
            return with_constants([&](const auto&... k) { return Bytes::classify(block, k...); });
        } else {
            return find<'%', '!', '"', '\n'>(block, [](auto percent, auto exclamation, auto quote, auto newline) {
                return block_marks{percent, exclamation, quote, newline};
            });
        }
    }
    // The '%' and newline masks alone, for a block without '!' and '"'.
    [[nodiscard]] block_marks comment_marks(const unsigned char* block) const noexcept {
        if constexpr (own_finders) {
            return with_constants([&](const auto&... k) { return Bytes::comment_marks(block, k...); });
        } else {
            return find<'%', '\n'>(block, [](auto percent, auto newline) {
                block_marks marks;
                marks.percent = percent;
                marks.newline = newline;
                return marks;
            });
        }
    }
    // The '%', '"' and newline masks, for a block without '!'.
    [[nodiscard]] block_marks quote_marks(const unsigned char* block) const noexcept {
        if constexpr (own_finders) {
            return with_constants([&](const auto&... k) { return Bytes::quote_marks(block, k...); });
        } else {
            return find<'%', '"', '\n'>(block, [](auto percent, auto quote, auto newline) {
                block_marks marks;
                marks.percent = percent;
                marks.quote = quote;
                marks.newline = newline;
                return marks;
            });
        }
    }
    [[nodiscard]] std::uint64_t newlines(const unsigned char* block) const noexcept {
        if constexpr (own_finders) {
            return with_constants([&](const auto&... k) { return Bytes::newlines(block, k...); });
        } else {
            return find<'\n'>(block, [](auto newline) { return newline; });
        }
    }
    [[nodiscard]] bool has_escapes(const unsigned char* span) const noexcept {
        return with_constants([&](const auto&... k) { return Bytes::has_escapes(span, k...); });
    }
    [[nodiscard]] bool has_escapes_or_quotes(const unsigned char* span) const noexcept {
        return with_constants([&](const auto&... k) { return Bytes::has_escapes_or_quotes(span, k...); });
    }
    [[nodiscard]] bool has_marks(const unsigned char* span) const noexcept {
        return with_constants([&](const auto&... k) { return Bytes::has_marks(span, k...); });
    }
    [[nodiscard]] bool has_newlines(const unsigned char* span) const noexcept {
        return with_constants([&](const auto&... k) { return Bytes::has_newlines(span, k...); });
    }
    void fold_letters(const unsigned char* from, unsigned char* to) const noexcept {
        with_constants([&](const auto&... k) { Bytes::fold_letters(from, to, k...); });
    }
    void fold_letters(const unsigned char* from, unsigned char* to, std::uint64_t protect) const noexcept {
        with_constants([&](const auto&... k) { Bytes::fold_letters(from, to, protect, k...); });
    }
    void write_mask(unsigned char* to, std::uint64_t protect) const noexcept {
        if constexpr (requires { &Bytes::write_mask; }) {
            with_constants([&](const auto&... k) { Bytes::write_mask(to, protect, k...); });
        } else {
            write_protect_mask(to, protect);
        }
    }

private:
    // For each byte of `Wanted`, the mask of the bytes of the block that
    // equal it, handed to `take` in that order: the block loaded once
    // (`Bytes::load`), then compared with each (`Bytes::matches<byte>`); or,
    // for a kernel that finds several masks at once cheaper than one by
    // one, by its own `Bytes::find`.
    template <char... Wanted, class Take>
    [[nodiscard]] auto find(const unsigned char* block, Take take) const noexcept {
        constexpr bool finds_at_once = requires { &Bytes::template find<Wanted...>; };
        return with_constants([&](const auto&... k) {
            const auto bytes = Bytes::load(block, k...);
            if constexpr (finds_at_once) {
                return std::apply(take, Bytes::template find<Wanted...>(bytes, k...));
            } else {
                return take(Bytes::template matches<Wanted>(bytes, k...)...);
            }
        });
    }

    // Calls `job` with the kernel's constants, or with nothing for a kernel
    // that declares none. Not [[nodiscard]]: some jobs return nothing.
    template <class Job>
    // NOLINTNEXTLINE(modernize-use-nodiscard)
    [[gnu::always_inline]] decltype(auto) with_constants(Job job) const noexcept {
        if constexpr (has_constants) {
            return job(constants_);
        } else {
            return job();
        }
    }

    template <class B>
    static auto make_constants() noexcept {
        if constexpr (requires { typename B::constants; }) {
            return typename B::constants{};
        } else {
            return none{};
        }
    }
    decltype(make_constants<Bytes>()) constants_ = make_constants<Bytes>();
};

// Writes the block at `offset`: its letters folded where `protect` has no
// bit; or, marking, the bits of `protect` as bytes.
template <class Bytes, class Where>
[[gnu::always_inline]] inline void put_block(const byte_jobs<Bytes>& jobs, Where bytes, std::ptrdiff_t offset,
                                             std::uint64_t protect) noexcept {
    if constexpr (Where::marks) {
        jobs.write_mask(bytes.out(offset), protect);
    } else {
        jobs.fold_letters(bytes.in(offset), bytes.out(offset), protect);
    }
}

// Spans without marks, in plain text, from `offset` on: only letters to fold
// and chunks to follow; returns where the first span with marks starts. Of
// the newlines only the last matters, and only once a cut could be near, so
// until then it is enough to note which span held the last one. Kept out of
// line, so that the loop over marked blocks stays small.
template <class Bytes, class Where>
[[gnu::noinline]] std::ptrdiff_t fold_plain_spans(block_scanner<Where>& scanner, Where bytes, std::ptrdiff_t offset,
                                                  std::ptrdiff_t end) noexcept {
    const byte_jobs<Bytes> jobs;
    // The span with the last newline seen here, or the block with the last
    // chunk end before: the current chunk starts after it.
    std::ptrdiff_t newline_span = scanner.last_end_block();
    bool noted = false;  // whether newline_span is a span the scanner has not followed yet
    // Inlined, so that the kernel's constants never have their address taken.
    auto follow_noted = [&]() __attribute__((always_inline)) {
        if (noted) {
            for (unsigned block = 0; block < SPAN_BLOCKS; ++block) {
                const std::ptrdiff_t at = newline_span + span_block_start(block);
                scanner.follow_newlines(jobs.newlines(bytes.in(at)), at);
            }
            noted = false;
        }
    };
    for (; end - offset >= PLAIN_SPAN && !jobs.has_marks(bytes.in(offset)); offset += PLAIN_SPAN) {
        const unsigned char* span = bytes.in(offset);
        unsigned char* span_out = bytes.out(offset);
        // A chunk's 511th byte can fall in this span only this far from the
        // block that ends the chunk before.
        if (offset - newline_span > static_cast<std::ptrdiff_t>(CHUNK_TEXT_MAX) - PLAIN_SPAN) [[unlikely]] {
            follow_noted();
            for (unsigned block = 0; block < SPAN_BLOCKS; ++block) {
                const std::ptrdiff_t at = offset + span_block_start(block);
                scanner.skip_block(jobs.newlines(bytes.in(at)), at);
            }
            newline_span = scanner.last_end_block();
        } else {
            const bool newline = jobs.has_newlines(span);
            newline_span = even_chance(newline) ? offset : newline_span;
            noted = noted || newline;
        }
        for (unsigned block = 0; block < SPAN_BLOCKS; ++block) {
            if constexpr (Where::marks) {
                jobs.write_mask(span_out + std::size_t{BLOCK_SIZE} * block, 0);  // nothing here is protected
            } else {
                jobs.fold_letters(span + std::size_t{BLOCK_SIZE} * block, span_out + std::size_t{BLOCK_SIZE} * block);
            }
        }
    }
    follow_noted();
    return offset;
}

// Folds one block; the bytes it protected.
template <class Bytes, class Where>
inline std::uint64_t fold_block(const byte_jobs<Bytes>& jobs, block_scanner<Where>& scanner, Where bytes,
                                std::ptrdiff_t offset) noexcept {
    const std::uint64_t protect = scanner.next(jobs.classify(bytes.in(offset)), offset);
    put_block(jobs, bytes, offset, protect);
    return protect;
}

// Folds the span of blocks at `offset`, each block's protected bytes found by
// `protected_in(block, offset)`, one of the scanner's ways; whether it
// protected anything.
template <class Bytes, class Where, class Way>
inline bool fold_span(const byte_jobs<Bytes>& jobs, Where bytes, std::ptrdiff_t offset, Way protected_in) noexcept {
    std::uint64_t protect = 0;
    for (unsigned block = 0; block < SPAN_BLOCKS; ++block) {
        const std::ptrdiff_t at = offset + span_block_start(block);
        const std::uint64_t protected_here = protected_in(bytes.in(at), at);
        put_block(jobs, bytes, at, protected_here);
        protect |= protected_here;
    }
    return protect != 0;
}

// Folds the next `size` bytes of the stream, read and written where `bytes`
// says (fold_in_place or fold_copying).
template <class Bytes, class Where>
inline void fold_stream(fold_state& state, Where bytes, std::size_t size) noexcept {
    const byte_jobs<Bytes> jobs;
    block_scanner<Where> scanner(state);
    const auto end = static_cast<std::ptrdiff_t>(size);
    std::ptrdiff_t offset = 0;
    while (end - offset >= PLAIN_SPAN) {
        if (scanner.in_plain_text()) {
            // A copy goes out of line, so that the scanner here never has its
            // address taken: the compiler may then keep it in registers,
            // sure that no store of folded bytes can change it.
            block_scanner<Where> plain = scanner;
            offset = fold_plain_spans<Bytes>(plain, bytes, offset, end);
            scanner = plain;
        }
        // Marks tend to come in stretches; while they do, testing for a
        // span without them costs more than it saves. A span that protected
        // nothing had no marks, and ends the stretch.
        //
        // A stretch takes the cheapest way its spans allow and moves to a
        // fuller one only when a span needs it, never back: the spans whose
        // only marks are '%' (most of them in real code) need only the
        // comment scanner; those without '!' (nearly all the rest) no
        // escape scanner; the full scanners are right for any span. Going
        // back to a shorter way would need a test of every span and would
        // be mispredicted as often as not where '!' and '"' come span after
        // span, as in text dense with marks; so once a stretch has needed
        // the escape scanner, it keeps it.
        bool marked = true;
        if (scanner.outside_quotes_and_escapes()) {
            while (marked && end - offset >= PLAIN_SPAN && !jobs.has_escapes_or_quotes(bytes.in(offset))) {
                // Only its '%' and newlines: it holds no '!' and no '"'.
                marked = fold_span(jobs, bytes, offset, [&](const unsigned char* block, std::ptrdiff_t at) {
                    return scanner.next_comments_only(jobs.comment_marks(block), at);
                });
                offset += PLAIN_SPAN;
            }
        }
        if (scanner.outside_escapes()) {
            while (marked && end - offset >= PLAIN_SPAN && !jobs.has_escapes(bytes.in(offset))) {
                // Its '%', '"' and newlines: it holds no '!'.
                marked = fold_span(jobs, bytes, offset, [&](const unsigned char* block, std::ptrdiff_t at) {
                    return scanner.next_without_escapes(jobs.quote_marks(block), at);
                });
                offset += PLAIN_SPAN;
            }
        }
        while (marked && end - offset >= PLAIN_SPAN) {
            marked = fold_span(jobs, bytes, offset, [&](const unsigned char* block, std::ptrdiff_t at) {
                return scanner.next(jobs.classify(block), at);
            });
            offset += PLAIN_SPAN;
        }
    }
    while (end - offset >= static_cast<std::ptrdiff_t>(BLOCK_SIZE)) {
        fold_block<Bytes>(jobs, scanner, bytes, offset);
        offset += BLOCK_SIZE;
    }
    if (offset < end) {
        // The last partial block is folded in a padded copy so that no kernel
        // ever loads past the end of the caller's input, nor stores past the
        // end of its output; all of it goes out, protected bytes too.
        alignas(BLOCK_SIZE) unsigned char tail[BLOCK_SIZE] = {};
        const auto rest = static_cast<unsigned>(end - offset);
        std::memcpy(tail, bytes.in(offset), rest);
        const std::uint64_t protect = scanner.next(jobs.classify(tail), offset, rest);
        if constexpr (Where::marks) {
            jobs.write_mask(tail, protect);
        } else {
            jobs.fold_letters(tail, tail, protect);
        }
        std::memcpy(bytes.out(offset), tail, rest);
    }
    scanner.save(state, end);
}

// The entry points of a kernel over `Bytes`: in place, copying, and marking.
//
// `Bytes` is a template over the way of reading and writing, which its jobs
// never look at: each engine then has its own copy of them, and the
// compiler weighs what to inline in each as if it were the only one.
// Sharing the jobs, clang saw twice the callers and called the portable
// kernel's span tests out of line, which made folding plain text in place
// an eighth slower.
template <template <class Where> class Bytes>
inline void fold_stream(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<Bytes<fold_in_place>>(state, fold_in_place(data), size);
}

template <template <class Where> class Bytes>
inline void fold_stream_copy(fold_state& state, const char* in, char* out, std::size_t size) noexcept {
#ifdef __wasm__
    // A WebAssembly module is sent to every page that folds, and its
    // JavaScript folds and marks only in place, in its own work buffer: so
    // there the copy is made first and folded in place, and the module holds
    // two engines, not three.
    if (in != out) {
        std::memcpy(out, in, size);
    }
    fold_stream<Bytes<fold_in_place>>(state, fold_in_place(out), size);
#else
    fold_stream<Bytes<fold_copying>>(state, fold_copying(in, out), size);
#endif
}

template <template <class Where> class Bytes>
inline void mark_stream(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    fold_stream<Bytes<marking_protected>>(state, marking_protected(in, mask), size);
}

}  // namespace
