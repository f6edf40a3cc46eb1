// The byte-level jobs of the NEON kernel: the marks of a 64-byte block as
// bit masks, whether a span holds marks at all, and the letters of a block
// folded outside a mask. NEON has no
// instruction that gathers one bit per byte into a general register, so the
// masks are built by narrowing: each compare result keeps only its byte's own
// bit (1, 2, ..., 128 in each run of eight bytes), and three rounds of
// pairwise adds sum the 64 bytes down to 8, byte j then holding the bits of
// bytes 8j to 8j + 7. The last round takes two masks at once, so the four
// masks of a block cost 14 pairwise adds in all.
//
// Built on little-endian AArch64 only, where byte 0 of a vector is the low
// byte of its first 64-bit lane, so bit k of each mask is byte k.
#pragma once

// The tests also build this on SIMDe's portable intrinsics, which they
// include in its place.
#ifndef CASEFOLD_PORTABLE_INTRINSICS
#include <arm_neon.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>

#include "block_fold.hpp"

namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per kernel, as block_fold.hpp

// One copy for each way of reading and writing, see fold_stream.
template <class Where>
struct neon_bytes {
    // Each byte's own bit within its run of eight.
    static uint8x16_t bit_of_byte() noexcept {
        static constexpr std::uint8_t BITS[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
        return vld1q_u8(BITS);
    }

    struct block_vectors {
        uint8x16_t part[4];
    };

    // Which byte of a block's mask each byte of part p takes: byte 2p + k / 8.
    static constexpr std::uint8_t MASK_BYTE[4][16] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
        {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3},
        {4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5},
        {6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7},
    };

    static block_vectors load(const unsigned char* block) noexcept {
        return {{vld1q_u8(block), vld1q_u8(block + 16), vld1q_u8(block + 32), vld1q_u8(block + 48)}};
    }

    // Byte j of the result holds the bits of bytes 4j to 4j + 3 that equal
    // `byte`: two of the three rounds of pairwise adds.
    static uint8x16_t quarter_mask(const block_vectors& bytes, std::uint8_t byte) noexcept {
        const uint8x16_t wanted = vdupq_n_u8(byte);
        const uint8x16_t bits = bit_of_byte();
        const uint8x16_t low = vpaddq_u8(vandq_u8(vceqq_u8(bytes.part[0], wanted), bits),
                                         vandq_u8(vceqq_u8(bytes.part[1], wanted), bits));
        const uint8x16_t high = vpaddq_u8(vandq_u8(vceqq_u8(bytes.part[2], wanted), bits),
                                          vandq_u8(vceqq_u8(bytes.part[3], wanted), bits));
        return vpaddq_u8(low, high);
    }

    // The last round for two masks: the first in lane 0, the second in lane 1.
    static uint64x2_t two_masks(uint8x16_t first, uint8x16_t second) noexcept {
        return vreinterpretq_u64_u8(vpaddq_u8(first, second));
    }

    // The masks of the bytes of the block that equal each of `Wanted`, in
    // that order: the last round of adds is made for two masks at once, in
    // the two lanes of one vector, so the masks are found two by two (an
    // odd last one with itself).
    template <char... Wanted>
    static std::array<std::uint64_t, sizeof...(Wanted)> find(const block_vectors& bytes) noexcept {
        constexpr std::size_t count = sizeof...(Wanted);
        const uint8x16_t quarters[count] = {quarter_mask(bytes, static_cast<std::uint8_t>(Wanted))...};
        std::array<std::uint64_t, count> masks{};
        for (std::size_t at = 0; at < count; at += 2) {
            const std::size_t second = at + 1 < count ? at + 1 : at;
            const uint64x2_t pair = two_masks(quarters[at], quarters[second]);
            masks[at] = vgetq_lane_u64(pair, 0);
            if (at + 1 < count) {
                masks[at + 1] = vgetq_lane_u64(pair, 1);
            }
        }
        return masks;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold `byte`.
    static bool span_holds(const unsigned char* span, std::uint8_t byte) noexcept {
        uint8x16_t found = vdupq_n_u8(0);
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            found = vorrq_u8(found, vceqq_u8(vld1q_u8(span + at), vdupq_n_u8(byte)));
        }
        return vmaxvq_u8(found) != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold a '!'.
    static bool has_escapes(const unsigned char* span) noexcept { return span_holds(span, '!'); }

    // Whether the PLAIN_SPAN bytes at `span` hold a '!' or '"': 0x21 and
    // 0x22, the only bytes below 2 once 0x21 is taken off.
    static bool has_escapes_or_quotes(const unsigned char* span) noexcept {
        uint8x16_t found = vdupq_n_u8(0);
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            found = vorrq_u8(found, vcltq_u8(vsubq_u8(vld1q_u8(span + at), vdupq_n_u8('!')), vdupq_n_u8(2)));
        }
        return vmaxvq_u8(found) != 0;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold a newline.
    static bool has_newlines(const unsigned char* span) noexcept { return span_holds(span, '\n'); }

    // Whether the PLAIN_SPAN bytes at `span` hold a '%', '!' or '"'. Those
    // are 0x25, 0x21 and 0x22: after taking 0x21 off, a table lookup maps
    // them to non-zero and every other byte to zero (an index of 16 or more
    // looks up zero).
    static bool has_marks(const unsigned char* span) noexcept {
        static constexpr std::uint8_t IS_MARK[16] = {'!', '"', 0, 0, '%'};
        const uint8x16_t table = vld1q_u8(IS_MARK);
        const uint8x16_t first = vdupq_n_u8('!');
        uint8x16_t found = vdupq_n_u8(0);
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            found = vorrq_u8(found, vqtbl1q_u8(table, vsubq_u8(vld1q_u8(span + at), first)));
        }
        return vmaxvq_u8(found) != 0;
    }

    // 0x20 in each byte from 'A' to 'Z', else 0: 'A' to 'Z' become 0 to 25,
    // everything else wraps to 26 or more.
    static uint8x16_t capital_delta(uint8x16_t bytes) noexcept {
        return vandq_u8(vcltq_u8(vsubq_u8(bytes, vdupq_n_u8('A')), vdupq_n_u8(26)), vdupq_n_u8(0x20));
    }

    // Every letter of the block at `from`, written to `to`. The whole block
    // is loaded before any of it is stored: to the compiler a store to `to`
    // might change the bytes at `from`, which it would then load again.
    static void fold_letters(const unsigned char* from, unsigned char* to) noexcept {
        const block_vectors bytes = load(from);
        for (unsigned part = 0; part < 4; ++part) {
            vst1q_u8(to + std::size_t{16} * part, vaddq_u8(bytes.part[part], capital_delta(bytes.part[part])));
        }
    }

    // The letters whose bit in `protect` is clear; the block at `from`,
    // written to `to`, loaded whole first as above.
    static void fold_letters(const unsigned char* from, unsigned char* to, std::uint64_t protect) noexcept {
        // Byte k of part p takes byte 2p + k / 8 of the mask, and keeps its own bit of it.
        const uint8x16_t mask = vreinterpretq_u8_u64(vdupq_n_u64(protect));
        const uint8x16_t bits = bit_of_byte();
        const block_vectors bytes = load(from);
        for (unsigned part = 0; part < 4; ++part) {
            const uint8x16_t kept = vtstq_u8(vqtbl1q_u8(mask, vld1q_u8(MASK_BYTE[part])), bits);
            vst1q_u8(to + std::size_t{16} * part,
                     vaddq_u8(bytes.part[part], vbicq_u8(capital_delta(bytes.part[part]), kept)));
        }
    }

    // 1 in each byte of the block at `to` whose bit in `protect` is set, else 0,
    // each byte's bit found as above.
    static void write_mask(unsigned char* to, std::uint64_t protect) noexcept {
        const uint8x16_t mask = vreinterpretq_u8_u64(vdupq_n_u64(protect));
        const uint8x16_t bits = bit_of_byte();
        for (unsigned part = 0; part < 4; ++part) {
            const uint8x16_t own_bits = vandq_u8(vqtbl1q_u8(mask, vld1q_u8(MASK_BYTE[part])), bits);
            vst1q_u8(to + std::size_t{16} * part, vminq_u8(own_bits, vdupq_n_u8(1)));
        }
    }

};

}  // namespace
