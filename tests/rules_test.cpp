// The folding rules of one chunk, case by case.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "fold.hpp"

namespace {

using namespace std::string_literals;

// Runs fold_chunk on one chunk and returns the folded text for comparison, checking on the way
// that a NUL follows it. A chunk longer than CHUNK_TEXT_MAX would be compared on its first
// CHUNK_TEXT_MAX bytes only.
std::string fold(std::string_view chunk) {
    std::array<char, CHUNK_BUFFER_SIZE> out;
    // The filler is not NUL, so the terminator check below passes only if fold_chunk wrote that
    // byte itself.
    out.fill('#');
    fold_chunk(chunk, out);
    const std::size_t length = std::min(chunk.size(), CHUNK_TEXT_MAX);
    EXPECT_EQ(out[length], '\0') << "no terminator after the folded text";
    // Built from pointer and length, because a chunk may hold NUL bytes that would otherwise end
    // the string early.
    return {out.data(), length};
}

struct rule_case {
    const char* what;
    // A std::string, not a C string, so that rows with an embedded NUL keep their full length;
    // such rows need the s suffix on their literals.
    std::string input;
    std::string expected;
};

TEST(FoldChunk, FollowsTheRules) {
    // In "!ABC !%DEF" the first '!' keeps the A and BC folds; the second covers the '%', so no
    // comment opens and DEF folds too.
    const rule_case cases[] = {
        {"plain letters", "Hello World", "hello world"},
        {"comment keeps the rest, marks and all", "X = A % Comment HERE !A", "x = a % Comment HERE !A"},
        {"escape protects one byte, even a percent sign", "!ABC !%DEF", "!Abc !%def"},
        {"an escaped exclamation mark protects nothing", "!!AB", "!!ab"},
        {"comment after digits", "100% PURE", "100% PURE"},
        {"other bytes pass", "123 [X] Y_Z", "123 [x] y_z"},
        {"neighbours of the capitals", "@AZ[`az{", "@az[`az{"},
        {"quoted span then letters", "\"KEEP\" FOLD", "\"KEEP\" fold"},
        {"several quoted spans", "\"A\"B\"C\"D", "\"A\"b\"C\"d"},
        {"empty quoted span", "\"\"ABC", "\"\"abc"},
        {"exclamation mark inside quotes protects nothing", "\"A!\"B", "\"A!\"b"},
        {"percent sign inside quotes opens no comment", "\"%A\"B", "\"%A\"b"},
        {"quote inside a comment opens nothing", "A%\"B\"C", "a%\"B\"C"},
        {"escaped quote opens no span", "!\"AB", "!\"ab"},
        {"unclosed quote runs to the chunk's end", "A\"BC DE\n", "a\"BC DE\n"},
        {"exclamation mark as the last byte", "AB!", "ab!"},
        {"exclamation mark before the newline", "A!\n", "a!\n"},
        {"percent sign as the last byte", "AB%", "ab%"},
        {"quote as the last byte", "AB\"", "ab\""},
        {"empty chunk", "", ""},
        {"only a newline", "\n", "\n"},
        {"CR LF kept", "LINE\r\n", "line\r\n"},
        {"high bytes never change", "\xC3\x84\xC3\x96 AB \xC4\xB0\xFF\x80", "\xC3\x84\xC3\x96 ab \xC4\xB0\xFF\x80"},
        {"NUL is an ordinary byte", "AB\0XY\n"s, "ab\0xy\n"s},
        {"NUL inside spans", "\"A\0B\"C %\0D"s, "\"A\0B\"c %\0D"s},
        {"escaped NUL", "!\0A"s, "!\0a"s},
    };
    for (const rule_case& row : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(fold(row.input), row.expected);
    }
}

TEST(FoldChunk, FullChunkOpenedByPercentIsKeptWhole) {
    // One '%' and CHUNK_TEXT_MAX - 1 letters fill the chunk exactly, which puts the terminator at
    // index CHUNK_TEXT_MAX.
    const std::string chunk = "%" + std::string(CHUNK_TEXT_MAX - 1, 'Q');
    EXPECT_EQ(fold(chunk), chunk);
}

TEST(FoldChunk, FoldsEveryByteOfAFullChunk) {
    const std::string chunk(CHUNK_TEXT_MAX, 'Q');
    EXPECT_EQ(fold(chunk), std::string(CHUNK_TEXT_MAX, 'q'));
}

TEST(FoldChunk, FoldsExactlyTheAsciiCapitals) {
    // The counter is wider than a byte, so it can reach 256 and end the loop.
    for (unsigned value = 0; value < 256; ++value) {
        // The three marks have rows of their own in the table above.
        if (value == '%' || value == '!' || value == '"') {
            continue;
        }
        const std::string chunk(1, static_cast<char>(value));
        const bool capital = value >= 'A' && value <= 'Z';
        // For example 'A', 0x41, becomes 0x61, 'a'.
        const std::string expected(1, static_cast<char>(capital ? value + 0x20 : value));
        EXPECT_EQ(fold(chunk), expected) << "byte " << value;
    }
}

TEST(FoldChunk, NulTerminatedOutputReadsAsCString) {
    std::array<char, CHUNK_BUFFER_SIZE> out;
    out.fill('#');
    fold_chunk(std::string_view("ABC"), out);
    // Reads up to the first NUL, without a length: a missing terminator would let the comparison
    // run on into the '#' filler.
    EXPECT_STREQ(out.data(), "abc");
}

}  // namespace
