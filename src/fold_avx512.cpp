// The AVX-512 kernel: one 64-byte vector per block, compares straight into
// 64-bit masks and a masked add for the letters. This file alone is built
// for AVX-512, and it is only called once the CPU has been seen to support it.
#include <immintrin.h>

#include "block_fold.hpp"

namespace {

struct avx512_bytes {
    // The masks of eight blocks side by side in one 512-bit register.
    using lanes = std::uint64_t __attribute__((vector_size(64)));
    static constexpr unsigned LANES = 8;

    static unsigned nonzero_lanes(lanes masks) noexcept {
        const auto vector = reinterpret_cast<__m512i>(masks);
        return _mm512_test_epi64_mask(vector, vector);
    }

    static block_marks classify(const unsigned char* block) noexcept {
        const __m512i bytes = _mm512_loadu_si512(block);
        return {_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('%')),
                _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('!')),
                _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"')),
                _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n'))};
    }


    static void fold_letters(unsigned char* block, std::uint64_t protect) noexcept {
        const __m512i bytes = _mm512_loadu_si512(block);
        const __mmask64 upper =
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('A')), _mm512_set1_epi8(26));
        _mm512_storeu_si512(block, _mm512_mask_add_epi8(bytes, upper & ~protect, bytes, _mm512_set1_epi8(0x20)));
    }
};

}  // namespace

void fold_stream_avx512(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<avx512_bytes>(state, data, size);
}
