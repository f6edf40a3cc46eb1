// The NEON kernel's byte-level jobs, one 64-byte block at a time, against
// the plain meaning of each: bit k of a mask is byte k, and a letter is
// folded exactly where its bit of the protect mask is clear. Built on
// AArch64, and on x86-64 over SIMDe's portable NEON intrinsics.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

// This test uses the byte-level jobs alone, not the engine around them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#ifdef CASEFOLD_SIMDE_KERNELS
#include "simde_neon_intrinsics.hpp"
#endif
#include "arm/neon_bytes.hpp"
#pragma GCC diagnostic pop

namespace {

// The jobs are the same code in each engine's copy; this is the one that
// folds in place.
using neon_jobs = neon_bytes<fold_in_place>;

using block = std::array<unsigned char, BLOCK_SIZE>;

std::uint64_t bytes_equal(const block& bytes, unsigned char wanted) {
    std::uint64_t mask = 0;
    for (unsigned k = 0; k < BLOCK_SIZE; ++k) {
        mask |= (bytes[k] == wanted ? std::uint64_t{1} : 0) << k;
    }
    return mask;
}

void expect_marks_found(const block& bytes) {
    // The marks are found by the engine's finders over the kernel's own load and compare.
    const byte_jobs<neon_jobs> jobs;
    const block_marks marks = jobs.classify(bytes.data());
    const std::uint64_t percent = bytes_equal(bytes, '%');
    const std::uint64_t bang = bytes_equal(bytes, '!');
    const std::uint64_t quote = bytes_equal(bytes, '"');
    const std::uint64_t newline = bytes_equal(bytes, '\n');
    EXPECT_EQ(marks.percent, percent);
    EXPECT_EQ(marks.exclamation, bang);
    EXPECT_EQ(marks.quote, quote);
    EXPECT_EQ(marks.newline, newline);
    EXPECT_EQ(jobs.newlines(bytes.data()), newline);
    const block_marks comment = jobs.comment_marks(bytes.data());
    EXPECT_EQ(comment.percent, percent);
    EXPECT_EQ(comment.newline, newline);
    const block_marks quoted = jobs.quote_marks(bytes.data());
    EXPECT_EQ(quoted.percent, percent);
    EXPECT_EQ(quoted.quote, quote);
    EXPECT_EQ(quoted.newline, newline);
    // A span is two blocks: this one on either side of a plain one.
    std::array<unsigned char, 2 * BLOCK_SIZE> span;
    for (const std::size_t at : {std::size_t{0}, std::size_t{BLOCK_SIZE}}) {
        span.fill('x');
        std::copy(bytes.begin(), bytes.end(), span.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(neon_jobs::has_marks(span.data()), (percent | bang | quote) != 0);
        EXPECT_EQ(neon_jobs::has_escapes_or_quotes(span.data()), (bang | quote) != 0);
        EXPECT_EQ(neon_jobs::has_escapes(span.data()), bang != 0);
        EXPECT_EQ(neon_jobs::has_newlines(span.data()), newline != 0);
    }
}

void expect_folded(const block& bytes, std::uint64_t protect) {
    // Written over a block of other bytes, and, for every letter, in place.
    block folded{};
    std::transform(bytes.begin(), bytes.end(), folded.begin(), [](unsigned char byte) {
        return static_cast<unsigned char>(~byte);
    });
    neon_jobs::fold_letters(bytes.data(), folded.data(), protect);
    if (protect == 0) {
        block all_folded = bytes;
        neon_jobs::fold_letters(all_folded.data(), all_folded.data());
        ASSERT_EQ(all_folded, folded) << "folding every letter differs from folding under an empty mask";
    }
    for (unsigned k = 0; k < BLOCK_SIZE; ++k) {
        const bool capital = bytes[k] >= 'A' && bytes[k] <= 'Z';
        const bool kept = ((protect >> k) & 1U) != 0;
        const auto expected = static_cast<unsigned char>(capital && !kept ? bytes[k] + 0x20 : bytes[k]);
        ASSERT_EQ(folded[k], expected) << "byte " << k << " was " << unsigned{bytes[k]};
    }
}

// Every byte value, alone, in every place of an otherwise plain block.
TEST(NeonBytes, EveryByteInEveryPlace) {
    for (unsigned value = 0; value < 256; ++value) {
        for (unsigned place = 0; place < BLOCK_SIZE; ++place) {
            block bytes;
            bytes.fill('x');
            bytes[place] = static_cast<unsigned char>(value);
            expect_marks_found(bytes);
            expect_folded(bytes, 0);
            expect_folded(bytes, std::uint64_t{1} << place);
            expect_folded(bytes, ~(std::uint64_t{1} << place));
        }
    }
}

// Blocks dense in marks and capitals, with random protect masks of every
// density, and the masks that are all ones or all zeros.
TEST(NeonBytes, RandomBlocks) {
    std::mt19937_64 random(8);
    constexpr std::array<unsigned char, 10> often{'%', '!', '"', '\n', 'A', 'Z', '@', '[', 0x21 + 16, 0xC1};
    for (unsigned round = 0; round < 20000; ++round) {
        block bytes;
        for (unsigned char& byte : bytes) {
            const std::uint64_t draw = random();
            byte = (draw & 1U) != 0 ? often[(draw >> 1) % often.size()] : static_cast<unsigned char>(draw >> 8);
        }
        expect_marks_found(bytes);
        std::uint64_t protect = random();
        for (unsigned thin = round % 4; thin > 0; --thin) {
            protect &= random();
        }
        expect_folded(bytes, protect);
        expect_folded(bytes, 0);
        expect_folded(bytes, ~std::uint64_t{0});
    }
}

}  // namespace
