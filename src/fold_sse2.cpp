// The SSE2 kernel: four 16-byte vectors per block. SSE2 is part of x86-64,
// so this kernel runs on every x86-64 CPU.
#include <emmintrin.h>

#include "block_fold.hpp"

namespace {

struct sse2_bytes {
    // The masks of two blocks side by side in one 128-bit register.
    using lanes = std::uint64_t __attribute__((vector_size(16)));
    static constexpr unsigned LANES = 2;

    static unsigned nonzero_lanes(lanes masks) noexcept {
        unsigned bits = 0;
        for (unsigned lane = 0; lane < LANES; ++lane) {
            bits |= static_cast<unsigned>(masks[lane] != 0) << lane;
        }
        return bits;
    }

    static std::uint64_t matches(const __m128i (&vectors)[4], char byte) noexcept {
        const __m128i wanted = _mm_set1_epi8(byte);
        std::uint64_t mask = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vectors[part], wanted)));
            mask |= std::uint64_t{bits} << (16 * part);
        }
        return mask;
    }

    static block_marks classify(const unsigned char* block) noexcept {
        const __m128i vectors[4] = {
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48)),
        };
        return {matches(vectors, '%'), matches(vectors, '!'), matches(vectors, '"'), matches(vectors, '\n')};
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

    static void fold_letters(unsigned char* block, std::uint64_t protect) noexcept {
        // Adding 0x80 - 'A' moves 'A'..'Z' to the bottom of the signed range,
        // where one signed compare picks them out.
        const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
        const __m128i limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
        const __m128i case_bit = _mm_set1_epi8(0x20);
        for (unsigned part = 0; part < 4; ++part) {
            auto* at = reinterpret_cast<__m128i*>(block + std::size_t{16} * part);
            const __m128i bytes = _mm_loadu_si128(at);
            const __m128i upper = _mm_cmpgt_epi8(limit, _mm_add_epi8(bytes, shift));
            __m128i delta = _mm_and_si128(upper, case_bit);
            if (protect != 0) {
                const auto kept = static_cast<std::uint32_t>((protect >> (16 * part)) & 0xFFFFU);
                delta = _mm_andnot_si128(expand_bits(kept), delta);
            }
            _mm_storeu_si128(at, _mm_add_epi8(bytes, delta));
        }
    }
};

}  // namespace

void fold_stream_sse2(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<sse2_bytes>(state, data, size);
}
