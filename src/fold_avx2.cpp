// The AVX2 kernel: two 32-byte vectors per block. This file alone is built
// with AVX2 enabled, and it is only called once the CPU has been seen to
// support it.
#include <immintrin.h>

#include "block_fold.hpp"

namespace {

struct avx2_bytes {
    // The masks of four blocks side by side in one 256-bit register.
    using lanes = std::uint64_t __attribute__((vector_size(32)));
    static constexpr unsigned LANES = 4;

    static unsigned nonzero_lanes(lanes masks) noexcept {
        const __m256i zero_lanes = _mm256_cmpeq_epi64(reinterpret_cast<__m256i>(masks), _mm256_setzero_si256());
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(zero_lanes))) ^ 0xFU;
    }

    static std::uint64_t matches(__m256i low, __m256i high, char byte) noexcept {
        const __m256i wanted = _mm256_set1_epi8(byte);
        const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
        const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
        return std::uint64_t{low_bits} | (std::uint64_t{high_bits} << 32);
    }

    static block_marks classify(const unsigned char* block) noexcept {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
        return {matches(low, high, '%'), matches(low, high, '!'), matches(low, high, '"'),
                matches(low, high, '\n')};
    }

    static void fold_letters(unsigned char* block, std::uint64_t protect) noexcept {
        // Adding 0x80 - 'A' moves 'A'..'Z' to the bottom of the signed range,
        // where one signed compare picks them out.
        const __m256i shift = _mm256_set1_epi8(static_cast<char>(0x80 - 'A'));
        const __m256i limit = _mm256_set1_epi8(static_cast<char>(-128 + 26));
        const __m256i case_bit = _mm256_set1_epi8(0x20);
        auto* low_at = reinterpret_cast<__m256i*>(block);
        auto* high_at = reinterpret_cast<__m256i*>(block + 32);
        const __m256i low = _mm256_loadu_si256(low_at);
        const __m256i high = _mm256_loadu_si256(high_at);
        __m256i low_delta = _mm256_and_si256(_mm256_cmpgt_epi8(limit, _mm256_add_epi8(low, shift)), case_bit);
        __m256i high_delta = _mm256_and_si256(_mm256_cmpgt_epi8(limit, _mm256_add_epi8(high, shift)), case_bit);
        if (protect != 0) {
            // Byte k of the block gets 0xFF where bit k of `protect` is set:
            // each byte of the mask is copied to the eight bytes it covers,
            // and each of those keeps its own bit.
            const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(protect));
            const __m256i select = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
            const __m256i low_spread = _mm256_shuffle_epi8(
                mask, _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                       2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
            const __m256i high_spread = _mm256_shuffle_epi8(
                mask, _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5,  //
                                       6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7));
            low_delta = _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_and_si256(low_spread, select), select), low_delta);
            high_delta =
                _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_and_si256(high_spread, select), select), high_delta);
        }
        _mm256_storeu_si256(low_at, _mm256_add_epi8(low, low_delta));
        _mm256_storeu_si256(high_at, _mm256_add_epi8(high, high_delta));
    }
};

}  // namespace

void fold_stream_avx2(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<avx2_bytes>(state, data, size);
}
