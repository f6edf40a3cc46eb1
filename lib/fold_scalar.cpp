// The portable kernel, for CPUs that have no vector kernel here: the byte
// jobs of block_fold.hpp, with each 64-byte block handled as eight 64-bit
// words, eight bytes at a time and without a branch per byte.
#include <array>
#include <bit>

#include "block_fold.hpp"

namespace {

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7FULL;
constexpr unsigned WORD_SIZE = 8;

// Byte k of the block in bits 8k to 8k + 7, whatever the CPU's byte order.
// The copies are the compiler's own, one load or store each: the checked
// memcpy that _FORTIFY_SOURCE puts in place of std::memcpy has nothing to
// check in eight bytes of a block, yet makes the folding loops slower.
std::uint64_t load_word(const unsigned char* bytes) noexcept {
    std::uint64_t word = 0;
    __builtin_memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

void store_word(unsigned char* bytes, std::uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    __builtin_memcpy(bytes, &word, sizeof word);
}

// The high bit of each byte of `word` that equals `byte`; no carry crosses
// from one byte into the next.
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) noexcept {
    const std::uint64_t difference = word ^ (EVERY_BYTE * byte);
    return ~(((difference & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | difference | LOW_SEVEN_BITS);
}

// Some high bit set, if and only if some byte of `word` is zero: the lowest
// zero byte borrows from nothing below it and sets its own high bit, and no
// byte that was not zero can set its high bit unless a zero byte below it
// started the borrow. Cheaper than bytes_equal where only whether a byte is
// there matters, not which; high bits from several words may be joined
// before they are looked at.
constexpr std::uint64_t zero_byte_hint(std::uint64_t word) noexcept { return (word - EVERY_BYTE) & ~word; }

// The high bit of byte k becomes bit k. The multiply moves each of them to
// bit 56 + k, and no two partial products meet, so nothing carries.
constexpr std::uint64_t gather_high_bits(std::uint64_t highs) noexcept {
    return ((highs >> 7) * 0x0102040810204080ULL) >> 56;
}

// Bit k of `bits` (k < 8) becomes the high bit of byte k.
constexpr std::uint64_t spread_to_high_bits(std::uint64_t bits) noexcept {
    bits = (bits | (bits << 28)) & 0x0000000F0000000FULL;
    bits = (bits | (bits << 14)) & 0x0003000300030003ULL;
    bits = (bits | (bits << 7)) & EVERY_BYTE;
    return bits << 7;
}

// The high bit of each byte from 'A' to 'Z'.
constexpr std::uint64_t capitals(std::uint64_t word) noexcept {
    const std::uint64_t low = word & LOW_SEVEN_BITS;
    const std::uint64_t from_a = low + EVERY_BYTE * (0x80U - 'A');
    const std::uint64_t past_z = low + EVERY_BYTE * (0x80U - 'Z' - 1);
    return from_a & ~past_z & ~word & HIGH_BITS;
}

// One copy for each way of reading and writing, see fold_stream.
template <class Where>
struct scalar_bytes {
    // A block is read a word at a time as it is compared, so loading it
    // only says where it is.
    static const unsigned char* load(const unsigned char* block) noexcept { return block; }

    // The masks of the bytes of the block that equal each of `Wanted`, in
    // that order: each word is compared with all of them once it is loaded.
    template <char... Wanted>
    static std::array<std::uint64_t, sizeof...(Wanted)> find(const unsigned char* block) noexcept {
        std::array<std::uint64_t, sizeof...(Wanted)> masks{};
        for (unsigned at = 0; at < BLOCK_SIZE; at += WORD_SIZE) {
            const std::uint64_t word = load_word(block + at);
            std::size_t index = 0;
            ((masks[index++] |= gather_high_bits(bytes_equal(word, static_cast<unsigned char>(Wanted))) << at), ...);
        }
        return masks;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold `byte`.
    static bool span_holds(const unsigned char* span, unsigned char byte) noexcept {
        std::uint64_t found = 0;
        for (std::size_t at = 0; at < PLAIN_SPAN; at += WORD_SIZE) {
            found |= zero_byte_hint(load_word(span + at) ^ (EVERY_BYTE * byte));
        }
        return (found & HIGH_BITS) != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!'.
    static bool has_escapes(const unsigned char* span) noexcept { return span_holds(span, '!'); }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!' or '"'.
    static bool has_escapes_or_quotes(const unsigned char* span) noexcept {
        std::uint64_t found = 0;
        for (std::size_t at = 0; at < PLAIN_SPAN; at += WORD_SIZE) {
            const std::uint64_t word = load_word(span + at);
            found |= zero_byte_hint(word ^ (EVERY_BYTE * '!')) | zero_byte_hint(word ^ (EVERY_BYTE * '"'));
        }
        return (found & HIGH_BITS) != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '%', '!' or '"'.
    static bool has_marks(const unsigned char* span) noexcept {
        std::uint64_t found = 0;
        for (std::size_t at = 0; at < PLAIN_SPAN; at += WORD_SIZE) {
            const std::uint64_t word = load_word(span + at);
            found |= bytes_equal(word, '%') | bytes_equal(word, '!') | bytes_equal(word, '"');
        }
        return found != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold a newline.
    static bool has_newlines(const unsigned char* span) noexcept { return span_holds(span, '\n'); }

    // Every letter of the block at `from`, written to `to`. Copying, the
    // whole block is loaded before any of it is stored: a store to `to`
    // could otherwise change the bytes at `from` for all the compiler knows,
    // and it would fold a copied block word by word, where it folds a block
    // in place with vector instructions (g++ copied prose at three quarters
    // of the speed). In place, word by word is what clang folds plain text
    // fastest (the block loaded first took a sixth longer).
    static void fold_letters(const unsigned char* from, unsigned char* to) noexcept {
        if constexpr (Where::copies) {
            std::uint64_t words[BLOCK_SIZE / WORD_SIZE];
            for (unsigned at = 0; at < BLOCK_SIZE; at += WORD_SIZE) {
                words[at / WORD_SIZE] = load_word(from + at);
            }
            for (unsigned at = 0; at < BLOCK_SIZE; at += WORD_SIZE) {
                const std::uint64_t word = words[at / WORD_SIZE];
                store_word(to + at, word + (capitals(word) >> 2));
            }
        } else {
            for (unsigned at = 0; at < BLOCK_SIZE; at += WORD_SIZE) {
                const std::uint64_t word = load_word(from + at);
                store_word(to + at, word + (capitals(word) >> 2));
            }
        }
    }

    // The letters whose bit in `protect` is clear; the block at `from`,
    // written to `to`, loaded whole first in place too: built by clang, the
    // engine folded marked text in place a sixth slower word by word.
    static void fold_letters(const unsigned char* from, unsigned char* to, std::uint64_t protect) noexcept {
        std::uint64_t words[BLOCK_SIZE / WORD_SIZE];
        for (unsigned at = 0; at < BLOCK_SIZE; at += WORD_SIZE) {
            words[at / WORD_SIZE] = load_word(from + at);
        }
        for (unsigned at = 0; at < BLOCK_SIZE; at += WORD_SIZE) {
            const std::uint64_t word = words[at / WORD_SIZE];
            const std::uint64_t kept = spread_to_high_bits((protect >> at) & 0xFFU);
            // 0x80 >> 2 is the 0x20 between a capital and its small letter.
            store_word(to + at, word + ((capitals(word) & ~kept) >> 2));
        }
    }
};

static_assert(gather_high_bits(bytes_equal(0x2100252100000025ULL, '%')) == 0b00100001);
static_assert(gather_high_bits(bytes_equal(0x0A0A0A0A0A0A0A0AULL, '\n')) == 0xFF);
static_assert(spread_to_high_bits(0b10000001) == 0x8000000000000080ULL);
static_assert(capitals(0x5B5A41407A61C1DAULL) == 0x0080800000000000ULL);
static_assert((zero_byte_hint(0x0101FF8080017F01ULL) & HIGH_BITS) == 0);
static_assert((zero_byte_hint(0x0180FF0080017F01ULL) & HIGH_BITS) != 0);
static_assert((zero_byte_hint(0x01010101010101FFULL - 0xFFULL) & HIGH_BITS) != 0);

}  // namespace

void fold_stream_scalar(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<scalar_bytes>(state, data, size);
}

void fold_stream_copy_scalar(fold_state& state, const char* in, char* out, std::size_t size) noexcept {
    fold_stream_copy<scalar_bytes>(state, in, out, size);
}

void mark_stream_scalar(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    mark_stream<scalar_bytes>(state, in, mask, size);
}
