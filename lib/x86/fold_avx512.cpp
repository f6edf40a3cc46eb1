// The AVX-512 kernel: one 64-byte vector per block, compares straight into
// 64-bit masks and a masked add for the letters. This file alone is built
// for AVX-512, and it is only called once the CPU has been seen to support it.
// The tests also build it on SIMDe's portable intrinsics, which they include
// in its place.
#ifndef CASEFOLD_PORTABLE_INTRINSICS
#include <immintrin.h>
#endif

#include "block_fold.hpp"

namespace {

// One copy for each way of reading and writing, see fold_stream.
template <class Where>
struct avx512_bytes {
    // The marks to compare with, built once per call. Each is passed through
    // an empty asm, so the compiler keeps it in a register rather than
    // rebuilding it from an immediate for each block. The letter constants
    // are left in sight: the compiler folds them into the masked add.
    struct constants {
        __m512i percent = opaque(_mm512_set1_epi8('%'));
        __m512i exclamation = opaque(_mm512_set1_epi8('!'));
        __m512i quote = opaque(_mm512_set1_epi8('"'));
        __m512i newline = opaque(_mm512_set1_epi8('\n'));

    private:
        static __m512i opaque(__m512i value) noexcept {
#ifndef CASEFOLD_PORTABLE_INTRINSICS
            asm("" : "+v"(value));
#endif
            return value;
        }
    };

    static block_marks classify(const unsigned char* block, const constants& k) noexcept {
        const __m512i bytes = _mm512_loadu_si512(block);
        return {_mm512_cmpeq_epi8_mask(bytes, k.percent), _mm512_cmpeq_epi8_mask(bytes, k.exclamation),
                _mm512_cmpeq_epi8_mask(bytes, k.quote), _mm512_cmpeq_epi8_mask(bytes, k.newline)};
    }

    // The '%' and newline masks alone, for a block without '!' and '"'.
    static block_marks comment_marks(const unsigned char* block, const constants& k) noexcept {
        const __m512i bytes = _mm512_loadu_si512(block);
        block_marks marks;
        marks.percent = _mm512_cmpeq_epi8_mask(bytes, k.percent);
        marks.newline = _mm512_cmpeq_epi8_mask(bytes, k.newline);
        return marks;
    }

    // The '%', '"' and newline masks, for a block without '!'.
    static block_marks quote_marks(const unsigned char* block, const constants& k) noexcept {
        const __m512i bytes = _mm512_loadu_si512(block);
        block_marks marks;
        marks.percent = _mm512_cmpeq_epi8_mask(bytes, k.percent);
        marks.quote = _mm512_cmpeq_epi8_mask(bytes, k.quote);
        marks.newline = _mm512_cmpeq_epi8_mask(bytes, k.newline);
        return marks;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold the byte that fills
    // `byte`. The span tests join their masks in general registers: joined
    // in mask registers instead (`korq`), they made one serial chain of mask
    // operations, and plain spans took a sixth longer to test.
    static bool span_holds(const unsigned char* span, const __m512i& byte) noexcept {
        __mmask64 found = 0;
        for (std::size_t at = 0; at < PLAIN_SPAN; at += BLOCK_SIZE) {
            found |= _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(span + at), byte);
        }
        return found != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!'.
    static bool has_escapes(const unsigned char* span, const constants& k) noexcept {
        return span_holds(span, k.exclamation);
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!' or '"'.
    static bool has_escapes_or_quotes(const unsigned char* span, const constants& k) noexcept {
        __mmask64 found = 0;
        for (std::size_t at = 0; at < PLAIN_SPAN; at += BLOCK_SIZE) {
            const __m512i bytes = _mm512_loadu_si512(span + at);
            found |= _mm512_cmpeq_epi8_mask(bytes, k.exclamation) | _mm512_cmpeq_epi8_mask(bytes, k.quote);
        }
        return found != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '%', '!' or '"'. The
    // marks are left in sight here, as in the AVX2 kernel: '%' and '!'
    // differ in one bit, and clang then finds both with one compare of the
    // bytes with that bit cleared, which made plain text a sixth faster.
    static bool has_marks(const unsigned char* span, const constants& /*k*/) noexcept {
        __mmask64 found = 0;
        for (std::size_t at = 0; at < PLAIN_SPAN; at += BLOCK_SIZE) {
            const __m512i bytes = _mm512_loadu_si512(span + at);
            found |= _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('%')) |
                     _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('!')) |
                     _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"'));
        }
        return found != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold a newline.
    static bool has_newlines(const unsigned char* span, const constants& k) noexcept {
        return span_holds(span, k.newline);
    }

    static std::uint64_t newlines(const unsigned char* block, const constants& k) noexcept {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(block), k.newline);
    }

    // Every letter of the block at `from`, written to `to`.
    static void fold_letters(const unsigned char* from, unsigned char* to, const constants& k) noexcept {
        fold_letters(from, to, 0, k);
    }

    // The letters whose bit in `protect` is clear; the block at `from`, written to `to`.
    static void fold_letters(const unsigned char* from, unsigned char* to, std::uint64_t protect,
                             const constants& /*k*/) noexcept {
        const __m512i bytes = _mm512_loadu_si512(from);
        const __mmask64 upper =
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('A')), _mm512_set1_epi8(26));
        _mm512_storeu_si512(to, _mm512_mask_add_epi8(bytes, upper & ~protect, bytes, _mm512_set1_epi8(0x20)));
    }

    // 1 in each byte of the block at `to` whose bit in `protect` is set, else 0.
    static void write_mask(unsigned char* to, std::uint64_t protect, const constants& /*k*/) noexcept {
        _mm512_storeu_si512(to, _mm512_maskz_mov_epi8(protect, _mm512_set1_epi8(1)));
    }
};

}  // namespace

void fold_stream_avx512(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<avx512_bytes>(state, data, size);
}

void fold_stream_copy_avx512(fold_state& state, const char* in, char* out, std::size_t size) noexcept {
    fold_stream_copy<avx512_bytes>(state, in, out, size);
}

void mark_stream_avx512(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    mark_stream<avx512_bytes>(state, in, mask, size);
}
