// The WebAssembly SIMD kernel: four 16-byte vectors per block, in the shape
// of the SSE2 one. A module built with simd128 does not even load on an
// engine without it, so this kernel is built only into the module made for
// such engines, and the scalar module is the other (see js/).
//
// The tests also build this on SIMDe's portable intrinsics, which they
// include in its place.
#ifndef CASEFOLD_PORTABLE_INTRINSICS
#include <wasm_simd128.h>
#endif

#include "block_fold.hpp"

namespace {

// One copy for each way of reading and writing, see fold_stream.
template <class Where>
struct simd128_bytes {
    struct block_vectors {
        v128_t part[4];
    };

    static block_vectors load(const unsigned char* block) noexcept {
        return {{wasm_v128_load(block), wasm_v128_load(block + 16), wasm_v128_load(block + 32),
                 wasm_v128_load(block + 48)}};
    }

    // Bit k for each byte k of the block that equals `Byte`: i8x16.bitmask
    // is the engines' movemask.
    template <char Byte>
    static std::uint64_t matches(const block_vectors& bytes) noexcept {
        const v128_t wanted = wasm_i8x16_splat(Byte);
        std::uint64_t mask = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const std::uint32_t bits = wasm_i8x16_bitmask(wasm_i8x16_eq(bytes.part[part], wanted));
            mask |= std::uint64_t{bits} << (16 * part);
        }
        return mask;
    }

    // Whether the PLAIN_SPAN bytes at `span` hold `byte`.
    static bool span_holds(const unsigned char* span, char byte) noexcept {
        const v128_t wanted = wasm_i8x16_splat(byte);
        v128_t found = wasm_i8x16_splat(0);
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            found = wasm_v128_or(found, wasm_i8x16_eq(wasm_v128_load(span + at), wanted));
        }
        return wasm_v128_any_true(found);
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!'.
    static bool has_escapes(const unsigned char* span) noexcept { return span_holds(span, '!'); }

    // Whether the PLAIN_SPAN bytes at `span` hold any '!' or '"': 0x21 and
    // 0x22, next to each other.
    static bool has_escapes_or_quotes(const unsigned char* span) noexcept {
        v128_t found = wasm_i8x16_splat(0);
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            found = wasm_v128_or(found, in_range(wasm_v128_load(span + at), '!', 2));
        }
        return wasm_v128_any_true(found);
    }

    // Whether the PLAIN_SPAN bytes at `span` hold any '%', '!' or '"'.
    static bool has_marks(const unsigned char* span) noexcept {
        v128_t found = wasm_i8x16_splat(0);
        for (std::size_t at = 0; at < PLAIN_SPAN; at += 16) {
            const v128_t bytes = wasm_v128_load(span + at);
            found = wasm_v128_or(found, wasm_v128_or(wasm_v128_or(wasm_i8x16_eq(bytes, wasm_i8x16_splat('%')),
                                                                  wasm_i8x16_eq(bytes, wasm_i8x16_splat('!'))),
                                                     wasm_i8x16_eq(bytes, wasm_i8x16_splat('"'))));
        }
        return wasm_v128_any_true(found);
    }

    // Whether the PLAIN_SPAN bytes at `span` hold a newline.
    static bool has_newlines(const unsigned char* span) noexcept { return span_holds(span, '\n'); }


    // Whether each byte is one of the `count` bytes from `first` on: moved
    // by 0x80 - `first`, they are the bottom of the signed range, where one
    // signed compare picks them out. Engines on x86 compile i8x16.lt_s to a
    // single instruction, and the unsigned compare to four.
    static v128_t in_range(v128_t bytes, char first, int count) noexcept {
        const v128_t moved = wasm_i8x16_add(bytes, wasm_i8x16_splat(static_cast<std::int8_t>(0x80 - first)));
        return wasm_i8x16_lt(moved, wasm_i8x16_splat(static_cast<std::int8_t>(-128 + count)));
    }

    // 0x20 in each byte from 'A' to 'Z', else 0.
    static v128_t capital_delta(v128_t bytes) noexcept {
        return wasm_v128_and(in_range(bytes, 'A', 26), wasm_i8x16_splat(0x20));
    }

    // Every letter of the block at `from`, written to `to`. The whole block
    // is loaded before any of it is stored: to the compiler a store to `to`
    // might change the bytes at `from`, which it would then load again.
    static void fold_letters(const unsigned char* from, unsigned char* to) noexcept {
        const block_vectors bytes = load(from);
        for (unsigned part = 0; part < 4; ++part) {
            wasm_v128_store(to + std::size_t{16} * part,
                            wasm_i8x16_add(bytes.part[part], capital_delta(bytes.part[part])));
        }
    }

    // The letters whose bit in `protect` is clear; the block at `from`,
    // written to `to`, loaded whole first as above. Byte k of part p takes
    // byte 2p + k / 8 of the mask (a swizzle) and keeps its own bit of it
    // (1, 2, ..., 128 in each run of eight bytes).
    static void fold_letters(const unsigned char* from, unsigned char* to, std::uint64_t protect) noexcept {
        constexpr std::int64_t EVERY_BYTE = 0x0101010101010101LL;
        const v128_t mask = wasm_i64x2_splat(static_cast<std::int64_t>(protect));
        const v128_t bit_of_byte = wasm_i64x2_splat(static_cast<std::int64_t>(0x8040201008040201ULL));
        const block_vectors bytes = load(from);
        for (unsigned part = 0; part < 4; ++part) {
            const std::int64_t low_byte = 2 * std::int64_t{part};
            const v128_t mask_byte = wasm_i64x2_make(EVERY_BYTE * low_byte, EVERY_BYTE * (low_byte + 1));
            const v128_t own_bits = wasm_v128_and(wasm_i8x16_swizzle(mask, mask_byte), bit_of_byte);
            const v128_t kept = wasm_i8x16_eq(own_bits, bit_of_byte);
            wasm_v128_store(to + std::size_t{16} * part,
                            wasm_i8x16_add(bytes.part[part], wasm_v128_andnot(capital_delta(bytes.part[part]), kept)));
        }
    }

    // 1 in each byte of the block at `to` whose bit in `protect` is set, else 0,
    // each byte's bit found as above.
    static void write_mask(unsigned char* to, std::uint64_t protect) noexcept {
        constexpr std::int64_t EVERY_BYTE = 0x0101010101010101LL;
        const v128_t mask = wasm_i64x2_splat(static_cast<std::int64_t>(protect));
        const v128_t bit_of_byte = wasm_i64x2_splat(static_cast<std::int64_t>(0x8040201008040201ULL));
        for (unsigned part = 0; part < 4; ++part) {
            const std::int64_t low_byte = 2 * std::int64_t{part};
            const v128_t mask_byte = wasm_i64x2_make(EVERY_BYTE * low_byte, EVERY_BYTE * (low_byte + 1));
            const v128_t own_bits = wasm_v128_and(wasm_i8x16_swizzle(mask, mask_byte), bit_of_byte);
            wasm_v128_store(to + std::size_t{16} * part, wasm_u8x16_min(own_bits, wasm_i8x16_splat(1)));
        }
    }
};

}  // namespace

void fold_stream_simd128(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<simd128_bytes>(state, data, size);
}

void fold_stream_copy_simd128(fold_state& state, const char* in, char* out, std::size_t size) noexcept {
    fold_stream_copy<simd128_bytes>(state, in, out, size);
}

void mark_stream_simd128(fold_state& state, const char* in, unsigned char* mask, std::size_t size) noexcept {
    mark_stream<simd128_bytes>(state, in, mask, size);
}
