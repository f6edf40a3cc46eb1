// The SSE2 kernel: four 16-byte vectors per block. SSE2 is part of x86-64,
// so this kernel runs on every x86-64 CPU.
#include <emmintrin.h>

#include "block_fold.hpp"

namespace {

// One copy for each way of reading and writing, see fold_stream.
template <class Where>
struct sse2_bytes {
    struct block_vectors {
        __m128i part[4];
    };

    static block_vectors load(const unsigned char* block) noexcept {
        return {{load(block, 0), load(block, 1), load(block, 2), load(block, 3)}};
    }

    // Bit k for each byte k of the block that equals `Byte`.
    template <char Byte>
    static std::uint64_t matches(const block_vectors& vectors) noexcept {
        const __m128i wanted = _mm_set1_epi8(Byte);
        std::uint64_t mask = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const auto bits =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vectors.part[part], wanted)));
            mask |= std::uint64_t{bits} << (16 * part);
        }
        return mask;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold `byte`.
    static bool span_holds(const unsigned char* span, char byte) noexcept {
        __m128i found = _mm_setzero_si128();
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + at));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte)));
        }
        return _mm_movemask_epi8(found) != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!'.
    static bool has_escapes(const unsigned char* span) noexcept { return span_holds(span, '!'); }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!' or '"'. Those are
    // 0x21 and 0x22, the only bytes below 2 once 0x21 is taken off: the
    // least such byte of each column tells for all of them.
    static bool has_escapes_or_quotes(const unsigned char* span) noexcept {
        __m128i least = _mm_set1_epi8(-1);
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + at));
            least = _mm_min_epu8(least, _mm_sub_epi8(bytes, _mm_set1_epi8('!')));
        }
        return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(least, _mm_set1_epi8(1)), least)) != 0;
    }

    // One byte of 0xFF for each set bit of `bits` (16 of them), byte k for
    // bit k: each byte of `bits` is copied eight times, and each copy keeps
    // its own bit.
    static __m128i expand_bits(std::uint32_t bits) noexcept {
        __m128i spread = _mm_cvtsi32_si128(static_cast<int>(bits));
        spread = _mm_unpacklo_epi8(spread, spread);
        spread = _mm_unpacklo_epi16(spread, spread);
        spread = _mm_unpacklo_epi32(spread, spread);
        const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
        return _mm_cmpeq_epi8(_mm_and_si128(spread, select), select);
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '%', '!' or '"'.
    static bool has_marks(const unsigned char* span) noexcept {
        __m128i found = _mm_setzero_si128();
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + at));
            found = _mm_or_si128(found, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')),
                                                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('!'))),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
        }
        return _mm_movemask_epi8(found) != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold a newline.
    static bool has_newlines(const unsigned char* span) noexcept { return span_holds(span, '\n'); }

    // Every letter of the block at `from`, written to `to`. The whole block
    // is loaded before any of it is stored: to the compiler a store to `to`
    // might change the bytes at `from`, which it would then load again.
    static void fold_letters(const unsigned char* from, unsigned char* to) noexcept {
        const __m128i vectors[4] = {load(from, 0), load(from, 1), load(from, 2), load(from, 3)};
        for (unsigned part = 0; part < 4; ++part) {
            store(to, part, _mm_add_epi8(vectors[part], capital_delta(vectors[part])));
        }
    }

    // The letters whose bit in `protect` is clear; the block at `from`,
    // written to `to`, loaded whole first as above.
    static void fold_letters(const unsigned char* from, unsigned char* to, std::uint64_t protect) noexcept {
        const __m128i vectors[4] = {load(from, 0), load(from, 1), load(from, 2), load(from, 3)};
        for (unsigned part = 0; part < 4; ++part) {
            const auto kept = static_cast<std::uint32_t>((protect >> (16 * part)) & 0xFFFFU);
            store(to, part,
                  _mm_add_epi8(vectors[part], _mm_andnot_si128(expand_bits(kept), capital_delta(vectors[part]))));
        }
    }

    // 1 in each byte of the block at `to` whose bit in `protect` is set, else 0.
    static void write_mask(unsigned char* to, std::uint64_t protect) noexcept {
        for (unsigned part = 0; part < 4; ++part) {
            const auto kept = static_cast<std::uint32_t>((protect >> (16 * part)) & 0xFFFFU);
            store(to, part, _mm_and_si128(expand_bits(kept), _mm_set1_epi8(1)));
        }
    }

private:
    static __m128i load(const unsigned char* block, unsigned part) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + std::size_t{16} * part));
    }

    static void store(unsigned char* block, unsigned part, __m128i bytes) noexcept {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + std::size_t{16} * part), bytes);
    }

    // 0x20 in each byte from 'A' to 'Z', else 0. Adding 0x80 - 'A' moves
    // 'A'..'Z' to the bottom of the signed range, where one signed compare
    // picks them out.
    static __m128i capital_delta(__m128i bytes) noexcept {
        const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + 26)), shifted);
        return _mm_and_si128(upper, _mm_set1_epi8(0x20));
    }
};

}  // namespace

void fold_stream_sse2(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<sse2_bytes>(state, data, size);
}

void fold_stream_copy_sse2(fold_state& state, const char* in, char* out, std::size_t size) noexcept {
    fold_stream_copy<sse2_bytes>(state, in, out, size);
}

void mark_stream_sse2(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    mark_stream<sse2_bytes>(state, in, mask, size);
}
