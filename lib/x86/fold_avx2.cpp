// The AVX2 kernel: two 32-byte vectors per block. This file alone is built
// with AVX2 enabled, and it is only called once the CPU has been seen to
// support it.
#include <immintrin.h>

#include "block_fold.hpp"

namespace {

// One copy for each way of reading and writing, see fold_stream.
template <class Where>
struct avx2_bytes {
    // The vectors every block needs, built once per call. Each is passed
    // through an empty asm, so the compiler no longer knows it for a
    // constant and keeps it (in a register, or one load away) rather than
    // rebuilding it from an immediate for each block.
    struct constants {
        __m256i percent = opaque(_mm256_set1_epi8('%'));
        __m256i exclamation = opaque(_mm256_set1_epi8('!'));
        __m256i quote = opaque(_mm256_set1_epi8('"'));
        __m256i newline = opaque(_mm256_set1_epi8('\n'));
        __m256i one = opaque(_mm256_set1_epi8(1));
        // Adding this moves 'A'..'Z' to the bottom of the signed range.
        __m256i to_letters = opaque(_mm256_set1_epi8(static_cast<char>(0x80 - 'A')));
        __m256i letters_end = opaque(_mm256_set1_epi8(static_cast<char>(-128 + 26)));
        __m256i case_bit = opaque(_mm256_set1_epi8(0x20));
        __m256i bit_of_byte = opaque(_mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL)));

        // The one of the marks that fills `Byte`.
        template <char Byte>
        [[nodiscard]] const __m256i& wanted() const noexcept {
            static_assert(Byte == '%' || Byte == '!' || Byte == '"' || Byte == '\n');
            if constexpr (Byte == '%') {
                return percent;
            } else if constexpr (Byte == '!') {
                return exclamation;
            } else if constexpr (Byte == '"') {
                return quote;
            } else {
                return newline;
            }
        }

    private:
        static __m256i opaque(__m256i value) noexcept {
            asm("" : "+x"(value));
            return value;
        }
    };

    struct block_vectors {
        __m256i low;
        __m256i high;
    };

    static block_vectors load(const unsigned char* block, const constants& /*k*/) noexcept {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32))};
    }

    // Bit k for each byte k of the block that equals `Byte`.
    template <char Byte>
    static std::uint64_t matches(const block_vectors& bytes, const constants& k) noexcept {
        return matches(bytes.low, bytes.high, k.template wanted<Byte>());
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!'.
    static bool has_escapes(const unsigned char* span, const constants& k) noexcept {
        __m256i found = _mm256_setzero_si256();
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 32) {
            found = _mm256_or_si256(
                found, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(span + at)), k.exclamation));
        }
        return _mm256_testz_si256(found, found) == 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!' or '"'. Those are
    // 0x21 and 0x22, the only bytes below 2 once 0x21 is taken off: the
    // least such byte of each column tells for all of them.
    static bool has_escapes_or_quotes(const unsigned char* span, const constants& k) noexcept {
        __m256i least = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(span)), k.exclamation);
        for (std::size_t at = 32; at < PLAIN_SPAN; at += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(span + at));
            least = _mm256_min_epu8(least, _mm256_sub_epi8(bytes, k.exclamation));
        }
        const __m256i found = _mm256_cmpeq_epi8(_mm256_min_epu8(least, k.one), least);
        return _mm256_testz_si256(found, found) == 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '%', '!' or '"'.
    static bool has_marks(const unsigned char* span, const constants& /*k*/) noexcept {
        __m256i found = _mm256_setzero_si256();
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 32) {
            found = _mm256_or_si256(found, any_mark(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(span + at))));
        }
        return _mm256_testz_si256(found, found) == 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold a newline: the blocks'
    // masks joined, which came out 2% faster here than joining the compares
    // and testing once.
    static bool has_newlines(const unsigned char* span, const constants& k) noexcept {
        std::uint64_t found = 0;
        for (std::size_t at = 0; at < PLAIN_SPAN; at += BLOCK_SIZE) {
            found |= matches<'\n'>(load(span + at, k), k);
        }
        return found != 0;
    }

    // Every letter of the block at `from`, written to `to`. The whole block
    // is loaded before any of it is stored: to the compiler a store to `to`
    // might change the bytes at `from`, which it would then load again
    // (copying prose took an eighth longer so).
    static void fold_letters(const unsigned char* from, unsigned char* to, const constants& k) noexcept {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_add_epi8(low, capital_delta(low, k)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), _mm256_add_epi8(high, capital_delta(high, k)));
    }

    // The letters whose bit in `protect` is clear; the block at `from`,
    // written to `to`, loaded whole first as above.
    static void fold_letters(const unsigned char* from, unsigned char* to, std::uint64_t protect,
                             const constants& k) noexcept {
        const __m256i select = k.bit_of_byte;
        const own_bits spread = own_bits_of(protect, k);
        const __m256i kept[2] = {_mm256_cmpeq_epi8(spread.half[0], select), _mm256_cmpeq_epi8(spread.half[1], select)};
        const __m256i bytes[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32))};
        for (unsigned half = 0; half < 2; ++half) {
            const __m256i delta = _mm256_andnot_si256(kept[half], capital_delta(bytes[half], k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + std::size_t{32} * half),
                                _mm256_add_epi8(bytes[half], delta));
        }
    }

    // 1 in each byte of the block at `to` whose bit in `protect` is set, else 0.
    static void write_mask(unsigned char* to, std::uint64_t protect, const constants& k) noexcept {
        const own_bits spread = own_bits_of(protect, k);
        for (unsigned half = 0; half < 2; ++half) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + std::size_t{32} * half),
                                _mm256_min_epu8(spread.half[half], k.one));
        }
    }

private:
    // Byte k of the block gets its own bit of `protect`, in its own place
    // (1, 2, ..., 128 in each run of eight bytes): each byte of the mask is
    // copied to the eight bytes it covers, and each of those keeps its bit.
    struct own_bits {
        __m256i half[2];
    };
    static own_bits own_bits_of(std::uint64_t protect, const constants& k) noexcept {
        const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(protect));
        const __m256i low_spread = _mm256_shuffle_epi8(
            mask, _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                   2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
        const __m256i high_spread = _mm256_shuffle_epi8(
            mask, _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5,  //
                                   6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7));
        return {{_mm256_and_si256(low_spread, k.bit_of_byte), _mm256_and_si256(high_spread, k.bit_of_byte)}};
    }

    // The bits of the bytes of a block that equal `byte`.
    static std::uint64_t matches(__m256i low, __m256i high, __m256i wanted) noexcept {
        const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
        const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
        return std::uint64_t{low_bits} | (std::uint64_t{high_bits} << 32);
    }

    // 0xFF in each byte that is '%', '!' or '"', in two instructions: a byte
    // looks itself up by its low four bits in a table that holds each mark
    // at its own low four bits, and only a mark finds itself there. Every
    // other entry has its high bit set, which no byte that finds it has (the
    // lookup gives 0 for those).
    static __m256i any_mark(__m256i bytes) noexcept {
        constexpr char none = -128;
        const __m256i marks_by_low_bits =
            _mm256_setr_epi8(none, '!', '"', none, none, '%', none, none, none, none, none, none, none, none, none, none,
                             none, '!', '"', none, none, '%', none, none, none, none, none, none, none, none, none, none);
        return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(marks_by_low_bits, bytes), bytes);
    }

    // 0x20 in each byte from 'A' to 'Z', else 0. Adding 0x80 - 'A' moves
    // 'A'..'Z' to the bottom of the signed range, where one signed compare
    // picks them out.
    static __m256i capital_delta(__m256i bytes, const constants& k) noexcept {
        const __m256i shifted = _mm256_add_epi8(bytes, k.to_letters);
        const __m256i upper = _mm256_cmpgt_epi8(k.letters_end, shifted);
        return _mm256_and_si256(upper, k.case_bit);
    }
};

}  // namespace

void fold_stream_avx2(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<avx2_bytes>(state, data, size);
}

void fold_stream_copy_avx2(fold_state& state, const char* in, char* out, std::size_t size) noexcept {
    fold_stream_copy<avx2_bytes>(state, in, out, size);
}

void mark_stream_avx2(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    mark_stream<avx2_bytes>(state, in, mask, size);
}
