// casefold_protected and the saved form of a stream, through casefold.h:
// which bytes the rules protect, the state both carry, and what restoring
// accepts and refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api_kernel.hpp"
#include "casefold.h"
#include "chunk_model.hpp"
#include "fold.hpp"
#include "fold_stream.hpp"
#include "random_text.hpp"
#include "skipped_kernel.hpp"
#ifdef CASEFOLD_SIMDE_KERNELS
#include "simde_kernels.hpp"
#endif

using namespace std::string_literals;

// Names the kernel in test output instead of dumping its bytes.
void PrintTo(const fold_kernel_entry& kernel, std::ostream* out);

namespace {

using saved_form = std::array<unsigned char, CASEFOLD_STREAM_SAVED_SIZE>;

saved_form saved(const casefold_stream& stream) {
    saved_form form{};
    casefold_stream_save(&stream, form.data());
    return form;
}

// The mask as text, '1' for each protected byte, marked in pieces of at most
// `piece` bytes through one stream.
std::string marks(std::string_view text, std::size_t piece = SIZE_MAX) {
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    std::vector<unsigned char> mask(text.size(), 2);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t size = std::min(piece, text.size() - at);
        casefold_protected(&stream, text.data() + at, mask.data() + at, size);
    }
    std::string shown;
    for (const unsigned char bit : mask) {
        shown.push_back(bit == 1 ? '1' : bit == 0 ? '0' : '?');
    }
    return shown;
}

struct mask_case {
    const char* what;
    std::string text;
    std::string mask;
};

TEST(Protected, MarksWhatTheRulesProtect) {
    const mask_case cases[] = {
        {"plain text", "Hello World", "00000000000"},
        {"a comment to the chunk's end, newline included", "AB % CD\nEF", "0001111100"},
        {"an escape pair, and an escaped mark", "!A!%B", "11110"},
        {"an escaped exclamation mark protects nothing more", "!!AB", "1100"},
        {"quoted spans, their quotes included", "A\"B\"C\"\"D", "01110110"},
        {"'!' and '%' inside quotes open nothing", "\"!\"A\"%\"B", "11101110"},
        {"an unclosed quote runs to the chunk's end", "A\"BC\nD", "011110"},
        {"an escape before the newline takes it", "A!\nB", "0110"},
        {"an escape at the end protects nothing after", "AB!", "001"},
        {"NUL and high bytes are ordinary bytes", "\0\xC3\x84\"\0\""s, "000111"},
        {"nothing", "", ""},
    };
    for (const mask_case& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(marks(row.text), row.mask);
        EXPECT_EQ(marks_by_chunks(row.text), row.mask);
    }
}

TEST(Protected, NothingReachesPastAChunkCut) {
    std::string line(CHUNK_TEXT_MAX - 1, 'A');
    for (const char mark : {'%', '!', '"'}) {
        SCOPED_TRACE(mark);
        const std::string text = line + mark + "BC\n";
        EXPECT_EQ(marks(text), std::string(CHUNK_TEXT_MAX - 1, '0') + "1000");
    }
}

TEST(Protected, RandomStreamsInRandomPiecesMatchThePlainRules) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        random_text random(seed);
        const std::string text = random.text(random.pick(0, 20000));
        const std::string expected = marks_by_chunks(text);
        ASSERT_EQ(marks(text), expected) << "seed " << seed;
        ASSERT_EQ(marks(text, random.pick(1, 700)), expected) << "seed " << seed;
    }
}

// Each kernel's marking on its own, in random pieces, against the plain
// rules; and, piece by piece, the same state as its folding, so that a
// stream may be marked and folded by turns.
class ProtectedKernelTest : public testing::TestWithParam<fold_kernel_entry> {
protected:
    void SetUp() override {
        if (!GetParam().runs_here()) {
            GTEST_SKIP() << why_kernel_is_skipped(GetParam());
        }
    }
};

TEST_P(ProtectedKernelTest, MarksWhatThePlainRulesProtectAndCarriesWhatFoldingCarries) {
    const fold_kernel_entry& kernel = GetParam();
    for (std::uint64_t seed = 1; seed <= 80; ++seed) {
        random_text random(seed);
        std::string text = random.text(random.pick(0, 20000));
        if (seed % 8 == 0) {
            // Each mark at each place of a line longer than a chunk, the cut included.
            for (const char mark : {'%', '!', '"'}) {
                for (std::size_t at = CHUNK_TEXT_MAX - 70; at < CHUNK_TEXT_MAX + 2; ++at) {
                    text += std::string(at, 'X') + mark + "Y\n";
                }
            }
        }
        const std::string expected = marks_by_chunks(text);
        // Tiny pieces, pieces around the 64-byte block, and long ones.
        const unsigned widest = std::vector<unsigned>{3, 70, 700, 30000}[seed % 4];
        fold_state marking{};
        fold_state folding{};
        std::string folded = text;
        std::vector<unsigned char> mask(text.size(), 2);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t piece = std::min<std::size_t>(random.pick(1, widest), text.size() - at);
            kernel.mark(marking, text.data() + at, mask.data() + at, piece);
            kernel.fold(folding, folded.data() + at, piece);
            const fold_state marked = canonical(marking);
            const fold_state kept = canonical(folding);
            ASSERT_TRUE(marked.escape_next == kept.escape_next && marked.in_quote == kept.in_quote &&
                        marked.in_comment == kept.in_comment && marked.chunk_used == kept.chunk_used)
                << "seed " << seed << ", after byte " << at + piece;
            at += piece;
        }
        std::string shown;
        for (const unsigned char bit : mask) {
            shown.push_back(bit == 1 ? '1' : bit == 0 ? '0' : '?');
        }
        ASSERT_EQ(shown, expected) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, ProtectedKernelTest,
                         testing::ValuesIn(fold_kernels().begin(), fold_kernels().end()),
                         [](const testing::TestParamInfo<fold_kernel_entry>& kernel) { return kernel.param.name; });
#ifdef CASEFOLD_SIMDE_KERNELS
// The kernels this CPU may lack, on portable intrinsics.
INSTANTIATE_TEST_SUITE_P(OnSimde, ProtectedKernelTest,
                         testing::ValuesIn(simde_fold_kernels().begin(), simde_fold_kernels().end()),
                         [](const testing::TestParamInfo<fold_kernel_entry>& kernel) { return kernel.param.name; });
#endif

// Marks that replace their bytes, through the API with every kernel, in
// calls longer and shorter than the pieces it marks them in.
TEST(Protected, MarkingInPlaceGivesTheSameMaskWithEveryKernel) {
    random_text random(11);
    const std::string text = random.text(50000);
    const std::string expected = marks_by_chunks(text);
    for (const fold_kernel_entry& kernel : fold_kernels()) {
        if (!kernel.runs_here()) {
            continue;
        }
        SCOPED_TRACE(kernel.name);
        use_api_kernel(kernel);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{4095}, std::size_t{4097},
                                        std::size_t{9000}, text.size()}) {
            std::string mask = text;
            casefold_stream stream = CASEFOLD_STREAM_INIT;
            for (std::size_t at = 0; at < mask.size(); at += piece) {
                const std::size_t size = std::min(piece, mask.size() - at);
                casefold_protected(&stream, mask.data() + at, reinterpret_cast<unsigned char*>(mask.data() + at),
                                   size);
            }
            std::transform(mask.begin(), mask.end(), mask.begin(),
                           [](char bit) { return static_cast<char>('0' + bit); });
            ASSERT_TRUE(mask == expected) << "pieces of " << piece;
        }
    }
    use_api_kernel(best_fold_kernel_entry());
}

TEST(Protected, MarkingInPlaceGivesTheSameMask) {
    random_text random(7);
    const std::string text = random.text(5000);
    std::string mask = text;
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    casefold_protected(&stream, mask.data(), reinterpret_cast<unsigned char*>(mask.data()), mask.size());
    std::transform(mask.begin(), mask.end(), mask.begin(), [](char bit) { return static_cast<char>('0' + bit); });
    EXPECT_EQ(mask, marks_by_chunks(text));
}

TEST(Protected, EmptyPiecesTakeNull) {
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    casefold_protected(&stream, nullptr, nullptr, 0);
    EXPECT_EQ(saved(stream), (saved_form{1, 0, 0, 0}));
}

// Every place a stream can stand, one of each scanning state at each place
// inside a chunk: the plain stream at every place, and each span or escape
// opened by its mark at every place but a chunk's start.
std::set<saved_form> every_reachable_form() {
    std::set<saved_form> forms;
    for (unsigned used = 0; used < CHUNK_TEXT_MAX; ++used) {
        forms.insert({1, 0, static_cast<unsigned char>(used & 0xFFU), static_cast<unsigned char>(used >> 8U)});
        if (used != 0) {
            for (const unsigned flag : {1U, 2U, 4U}) {
                forms.insert({1, static_cast<unsigned char>(flag), static_cast<unsigned char>(used & 0xFFU),
                              static_cast<unsigned char>(used >> 8U)});
            }
        }
    }
    return forms;
}

// Folding and marking a stream byte by byte, side by side: after each byte
// both streams stand in the same place, which restores into a stream that
// goes on as the original does.
// Each kernel carries its own marks inside spans, so each is walked.
TEST(SavedStream, FoldingAndMarkingCarryTheSameStateAndEveryStateRestores) {
    for (const fold_kernel_entry& kernel : fold_kernels()) {
        if (!kernel.runs_here()) {
            continue;
        }
        SCOPED_TRACE(kernel.name);
        use_api_kernel(kernel);
        std::set<saved_form> seen;
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            random_text random(seed);
            std::string text = random.text(60000);
            // Each mark at each place of a line longer than a chunk.
            for (const char mark : {'%', '!', '"'}) {
                for (std::size_t at = 0; at < CHUNK_TEXT_MAX + 2; ++at) {
                    text += std::string(at, 'x') + mark + "Y\n";
                }
            }
            casefold_stream folding = CASEFOLD_STREAM_INIT;
            casefold_stream marking = CASEFOLD_STREAM_INIT;
            std::string folded = text;
            std::vector<unsigned char> mask(text.size());
            // Byte by byte, every place is seen; in longer pieces, the
            // kernels carry their state across whole blocks.
            std::size_t piece = 1;
            for (std::size_t at = 0; at < text.size(); at += piece) {
                piece = std::min<std::size_t>(seed <= 2 ? 1 : random.pick(1, 200), text.size() - at);
                casefold_fold(&folding, folded.data() + at, piece);
                casefold_protected(&marking, &text[at], mask.data() + at, piece);
                const saved_form form = saved(folding);
                ASSERT_EQ(saved(marking), form) << "seed " << seed << ", byte " << at;
                casefold_stream restored;
                ASSERT_EQ(casefold_stream_restore(&restored, form.data()), 0) << "seed " << seed << ", byte " << at;
                ASSERT_EQ(saved(restored), form);
                seen.insert(form);
                // Where the restored stream is not the same words (the kernels
                // carry marks that mean nothing inside a span), and now and then
                // elsewhere, it must go on as the original over the rest of the
                // chunk and into the next.
                if (std::memcmp(&restored, &folding, sizeof restored) != 0 || at % 61 == 0) {
                    casefold_stream original = folding;
                    const std::size_t next = at + piece;
                    const std::size_t size = std::min<std::size_t>(CHUNK_BUFFER_SIZE + 8, text.size() - next);
                    std::string ahead = text.substr(next, size);
                    std::string restored_ahead = ahead;
                    casefold_fold(&original, ahead.data(), ahead.size());
                    casefold_fold(&restored, restored_ahead.data(), restored_ahead.size());
                    ASSERT_EQ(restored_ahead, ahead) << "seed " << seed << ", byte " << at;
                    ASSERT_EQ(saved(restored), saved(original));
                }
            }
            casefold_stream whole = CASEFOLD_STREAM_INIT;
            std::string expected = text;
            casefold_fold(&whole, expected.data(), expected.size());
            ASSERT_TRUE(folded == expected) << "seed " << seed;
            // Going on from a restored stream gives the rest of the stream's bytes.
            casefold_stream first = CASEFOLD_STREAM_INIT;
            std::string resumed = text;
            const std::size_t cut = random.pick(0, static_cast<unsigned>(text.size()));
            casefold_fold(&first, resumed.data(), cut);
            const saved_form form = saved(first);
            casefold_stream second;
            ASSERT_EQ(casefold_stream_restore(&second, form.data()), 0);
            casefold_fold(&second, resumed.data() + cut, resumed.size() - cut);
            ASSERT_TRUE(resumed == expected) << "seed " << seed << ", cut at " << cut;
        }
        EXPECT_EQ(seen, every_reachable_form());
    }
    use_api_kernel(best_fold_kernel_entry());
}

// Of every saved form with the form's number 1, restoring takes exactly the
// places a stream can reach; any other number is refused. A refused form
// leaves the stream as it was.
TEST(SavedStream, RestoreRefusesWhatNoStreamCanReach) {
    const std::set<saved_form> reachable = every_reachable_form();
    const saved_form opened_quote = {1, 2, 3, 0};
    std::set<saved_form> taken;
    for (unsigned flags = 0; flags < 256; ++flags) {
        for (unsigned used = 0; used < 65536; ++used) {
            const saved_form form = {1, static_cast<unsigned char>(flags), static_cast<unsigned char>(used & 0xFFU),
                                     static_cast<unsigned char>(used >> 8U)};
            casefold_stream stream;
            ASSERT_EQ(casefold_stream_restore(&stream, opened_quote.data()), 0);
            if (casefold_stream_restore(&stream, form.data()) == 0) {
                taken.insert(form);
            } else {
                ASSERT_EQ(saved(stream), opened_quote);
            }
        }
    }
    EXPECT_EQ(taken, reachable);
    for (const unsigned number : {0U, 2U, 0xFFU}) {
        const saved_form form = {static_cast<unsigned char>(number), 0, 0, 0};
        casefold_stream stream = CASEFOLD_STREAM_INIT;
        EXPECT_EQ(casefold_stream_restore(&stream, form.data()), -1);
    }
}

TEST(SavedStream, AFreshStreamSavesAsItsOwnForm) {
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    EXPECT_EQ(saved(stream), (saved_form{1, 0, 0, 0}));
    std::string text = "\"OPEN";
    casefold_fold(&stream, text.data(), text.size());
    EXPECT_EQ(saved(stream), (saved_form{1, 2, 5, 0}));
}

}  // namespace
