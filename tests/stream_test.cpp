// Every streaming kernel against chunk-by-chunk folding with fold_chunk:
// the same bytes for every input, however the stream is cut into blocks,
// whether the kernel folds in place, copies into another buffer, or copies
// onto itself.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <utility>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chunk_model.hpp"
#include "fold_forms.hpp"
#include "fold_stream.hpp"
#include "random_text.hpp"
#include "skipped_kernel.hpp"
#ifdef CASEFOLD_SIMDE_KERNELS
#include "simde_kernels.hpp"
#endif

// Names the kernel in test output instead of dumping its bytes.
void PrintTo(const fold_kernel_entry& kernel, std::ostream* out) { *out << kernel.name; }

namespace {

// A kernel and the form in which the tests hand it the stream.
struct kernel_form {
    fold_kernel_entry kernel;
    fold_form form;
};

// Folds `input` with the kernel, in its form, handing it blocks of the sizes
// `next_block` gives.
template <class BlockSizes>
std::string fold_in_blocks(const kernel_form& with, const std::string& input, BlockSizes next_block) {
    fold_state state{};
    const folded result = fold_in_form(
        input, with.form, [&](char* data, std::size_t size) { with.kernel.fold(state, data, size); },
        [&](const char* in, char* out, std::size_t size) { with.kernel.fold_copy(state, in, out, size); },
        next_block);
    EXPECT_EQ(result.fault, "");
    return result.text;
}

std::string fold_whole(const kernel_form& with, const std::string& input) {
    return fold_in_blocks(with, input, [&] { return input.size(); });
}

std::size_t first_difference(std::string_view a, std::string_view b) {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

class KernelTest : public testing::TestWithParam<std::tuple<fold_kernel_entry, fold_form>> {
protected:
    void SetUp() override {
        if (!kernel().kernel.runs_here()) {
            GTEST_SKIP() << why_kernel_is_skipped(kernel().kernel);
        }
    }
    static kernel_form kernel() { return {std::get<0>(GetParam()), std::get<1>(GetParam())}; }
};

TEST_P(KernelTest, RandomStreamsCutIntoRandomBlocks) {
    for (std::uint64_t seed = 1; seed <= 500; ++seed) {
        random_text random(seed);
        const std::string input = random.text(random.pick(0, 20000));
        const std::string expected = fold_by_chunks(input);
        // Tiny blocks, blocks around the 64-byte unit, and large ones.
        const unsigned widest = std::vector<unsigned>{3, 70, 200, 5000}[seed % 4];
        const std::string folded = fold_in_blocks(kernel(), input, [&] { return random.pick(1, widest); });
        ASSERT_EQ(folded.size(), input.size());
        ASSERT_TRUE(folded == expected) << "seed " << seed << ": first difference at byte "
                                        << first_difference(folded, expected);
    }
}

TEST_P(KernelTest, LongStreamInOneCall) {
    random_text random(42);
    const std::string input = random.text(3'000'000);
    EXPECT_TRUE(fold_whole(kernel(), input) == fold_by_chunks(input));
}

// A line whose marks sit on each side of every chunk cut, folded with the
// stream cut at every place in the first block sizes.
TEST_P(KernelTest, MarksAtTheChunkCutWithEveryBlockCut) {
    for (const char mark : {'%', '!', '"'}) {
        for (std::size_t place = CHUNK_TEXT_MAX - 3; place <= CHUNK_TEXT_MAX + 1; ++place) {
            std::string input(1200, 'Q');
            input[place] = mark;
            input[CHUNK_TEXT_MAX * 2 - 1] = mark;
            input += "TAIL\n";
            const std::string expected = fold_by_chunks(input);
            for (std::size_t first = 1; first <= 130; ++first) {
                bool first_block = true;
                const std::string folded = fold_in_blocks(kernel(), input, [&]() -> std::size_t {
                    const bool was_first = std::exchange(first_block, false);
                    return was_first ? first : 64;
                });
                ASSERT_TRUE(folded == expected) << "mark '" << mark << "' at " << place << ", first block "
                                                << first << ": first difference at byte "
                                                << first_difference(folded, expected);
            }
        }
    }
}

// A line longer than a chunk that starts at every place in the first
// kilobyte, so that the newline before it falls on every byte of a block
// and of a span of blocks, with marks on both sides of its cut; then a line
// whose first cut falls in text without marks, which must still be seen,
// with a mark on its second cut.
TEST_P(KernelTest, LongLineStartingAnywhere) {
    for (std::size_t start = 0; start <= 1100; ++start) {
        std::string input;
        while (input.size() < start) {
            input += "short line\n";
        }
        input.resize(start);
        input += '\n';
        std::string line(CHUNK_TEXT_MAX + 100, 'Q');
        line[CHUNK_TEXT_MAX - 1] = "!\"%"[start % 3];
        std::string unmarked_first_cut(3 * CHUNK_TEXT_MAX, 'Q');
        unmarked_first_cut[2 * CHUNK_TEXT_MAX - 1] = "!\"%"[start % 3];
        input += line + "\n" + unmarked_first_cut + "\nEND";
        const std::string expected = fold_by_chunks(input);
        const std::string folded = fold_whole(kernel(), input);
        ASSERT_TRUE(folded == expected) << "line after " << start << " bytes: first difference at byte "
                                        << first_difference(folded, expected);
    }
}

// Every string of up to four marks, capitals and newlines.
std::vector<std::string> short_mark_strings() {
    static constexpr std::string_view alphabet = "!\"%A\n";
    std::vector<std::string> strings{""};
    for (std::size_t from = 0; strings.back().size() < 4;) {
        const std::size_t to = strings.size();
        for (std::size_t at = from; at < to; ++at) {
            for (const char byte : alphabet) {
                strings.push_back(strings[at] + byte);
            }
        }
        from = to;
    }
    return strings;
}

// Each short string of marks at each of `places`, after plain text, inside a
// quote and inside a comment, folded whole and in two reads cut at every
// byte of the string. This is where the carried bits meet: a '"' after odd
// and even runs of '!', a comment right after an escape or a quote, a quote
// still open at a newline, and all of them on block, span, read and chunk
// boundaries.
void expect_short_strings_fold_right(const kernel_form& kernel, std::initializer_list<std::size_t> places) {
    for (const std::string& marks : short_mark_strings()) {
        for (const char opener : {'Q', '"', '%'}) {
            for (const std::size_t place : places) {
                std::string input(place, 'Q');
                input[0] = opener;
                input += marks + "QQ\nQ" + std::string(140, 'Q');
                const std::string expected = fold_by_chunks(input);
                ASSERT_TRUE(fold_whole(kernel, input) == expected)
                    << "'" << marks << "' at " << place << " after '" << opener << "'";
                for (std::size_t cut = place; cut <= place + marks.size(); ++cut) {
                    bool first = true;
                    const std::string folded = fold_in_blocks(kernel, input, [&]() -> std::size_t {
                        return std::exchange(first, false) ? cut : input.size();
                    });
                    ASSERT_TRUE(folded == expected) << "'" << marks << "' at " << place << " after '" << opener
                                                    << "', read cut at " << cut;
                }
            }
        }
    }
}

// Lines without marks of every length up to two chunks, so that the last
// newline before a long line lies anywhere from just before it to several
// spans of blocks back; the long line has a mark just before its first cut
// and another just before its second, each of which protects the cut byte
// and nothing after it only where the cut is found in the right place. Read
// whole, and cut into random blocks.
TEST_P(KernelTest, LongLineAfterPlainLinesOfEveryLength) {
    for (std::size_t length = 0; length <= 2 * CHUNK_TEXT_MAX + 10; ++length) {
        std::string input;
        for (int line = 0; line < 3; ++line) {
            input += std::string(length, 'Q') + "\n";
        }
        std::string long_line(3 * CHUNK_TEXT_MAX, 'Q');
        long_line[CHUNK_TEXT_MAX - 2] = '%';
        long_line[2 * CHUNK_TEXT_MAX - 2] = "!\"%"[length % 3];
        input += long_line + "\nEND";
        const std::string expected = fold_by_chunks(input);
        const std::string whole = fold_whole(kernel(), input);
        ASSERT_TRUE(whole == expected) << "lines of " << length << " bytes, read whole: first difference at byte "
                                       << first_difference(whole, expected);
        random_text random(length);
        const std::string in_blocks = fold_in_blocks(kernel(), input, [&] { return random.pick(1, 700); });
        ASSERT_TRUE(in_blocks == expected) << "lines of " << length << " bytes, in blocks: first difference at byte "
                                           << first_difference(in_blocks, expected);
    }
}

TEST_P(KernelTest, ShortMarkStringsAcrossBlockAndSpanBoundaries) {
    expect_short_strings_fold_right(kernel(), {1, 61, 62, 63, 64, 65, 125, 126, 127, 128, 129, 190, 191, 192});
}

TEST_P(KernelTest, ShortMarkStringsOnTheChunkCut) {
    expect_short_strings_fold_right(kernel(), {505, 507, 508, 509, 510, 511, 512, 513});
}

// The engine takes a span of two blocks one of three ways: through every
// scanner; when the span holds no '!' and starts with no escape carried in,
// without the escape scanner; when it holds no '!' and no '"' and starts
// outside quotes too, through the chunk and comment scanners alone. Each
// kind of span, in each state it may start in (plain text, inside a quote
// or a comment opened 1 to 260 bytes before, its first byte escaped), on a
// block and on a span boundary, with a chunk's 511-byte cut inside it, and
// folded whole, in two reads cut where the span starts, and in small random
// reads.
TEST_P(KernelTest, EachKindOfSpanInEachStartingState) {
    struct span_kind {
        const char* name;
        std::string_view alphabet;
    };
    static constexpr span_kind kinds[] = {
        {"only '%'", "%AZaz \n"},          {"no marks", "AZaz \n"}, {"'%' and '\"'", "%\"AZaz \n"},
        {"'%' and '!'", "%!AZaz \n"}, {"every mark", "%!\"AZaz \n"}, {"only '\"'", "\"AZaz \n"},
    };
    struct opener {
        char mark;                        // 'Q' for plain text
        std::initializer_list<std::size_t> distances;  // how far before the span it stands
    };
    const opener openers[] = {{'Q', {1}},
                              {'"', {1, 2, 63, 64, 65, 127, 128, 129, 130, 192, 200, 260}},
                              {'%', {1, 2, 63, 64, 65, 127, 128, 129, 130, 192, 200, 260}},
                              {'!', {1}}};
    // 64 and 192 are block boundaries inside a span, 128 and 256 start one;
    // from 384 and 448 the chunk that starts the input is cut inside the span.
    for (const std::size_t start : {std::size_t{64}, std::size_t{128}, std::size_t{192}, std::size_t{256},
                                    std::size_t{384}, std::size_t{448}}) {
        const bool cut_inside = start + 128 > CHUNK_TEXT_MAX;
        for (const span_kind& kind : kinds) {
            for (const opener& state : openers) {
                for (const std::size_t distance : state.distances) {
                    if (distance > start) {
                        continue;
                    }
                    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
                        random_text random(seed * 1000 + start + distance);
                        std::string input(start, 'Q');
                        input[start - distance] = state.mark;
                        // Two spans of the kind, then anything; no newline
                        // before the cut where the cut is what is tested.
                        for (std::size_t at = 0; at < 256; ++at) {
                            char byte = kind.alphabet[random.pick(0, static_cast<unsigned>(kind.alphabet.size()) - 1)];
                            if (byte == '\n' && (cut_inside ? start + at < CHUNK_TEXT_MAX : random.pick(0, 3) != 0)) {
                                byte = 'q';
                            }
                            input.push_back(byte);
                        }
                        input += random.text(300) + "\nEND";
                        const std::string expected = fold_by_chunks(input);
                        const std::string where = std::string(kind.name) + " span at " + std::to_string(start) +
                                                  " after '" + state.mark + "' " + std::to_string(distance) +
                                                  " bytes before, seed " + std::to_string(seed);
                        ASSERT_TRUE(fold_whole(kernel(), input) == expected) << where;
                        for (const std::size_t first_read : {start, start - distance + 1}) {
                            bool first = true;
                            const std::string folded = fold_in_blocks(kernel(), input, [&]() -> std::size_t {
                                return std::exchange(first, false) ? first_read : input.size();
                            });
                            ASSERT_TRUE(folded == expected) << where << ", first read " << first_read;
                        }
                        const std::string folded = fold_in_blocks(kernel(), input, [&] { return random.pick(1, 200); });
                        ASSERT_TRUE(folded == expected) << where << ", random reads";
                    }
                }
            }
        }
    }
}

// Real text: whatever C headers this machine has.
TEST_P(KernelTest, SystemHeaders) {
    std::string input;
    if (DIR* dir = opendir("/usr/include")) {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.size() > 2 && name.substr(name.size() - 2) == ".h") {
                std::ifstream file(std::string("/usr/include/") + entry->d_name, std::ios::binary);
                input.append(std::istreambuf_iterator<char>(file), {});
            }
        }
        closedir(dir);
    }
    if (input.empty()) {
        GTEST_SKIP() << "no headers in /usr/include";
    }
    random_text random(7);
    const std::string folded = fold_in_blocks(kernel(), input, [&] { return random.pick(1, 70000); });
    EXPECT_TRUE(folded == fold_by_chunks(input));
}

// Each kernel in each form: "avx2" folds in place, "avx2_copy" copies,
// "avx2_copy_onto_itself" copies with the input for output.
constexpr fold_form EVERY_FORM[] = {fold_form::in_place, fold_form::copy, fold_form::copy_onto_itself};

std::string kernel_form_name(const testing::TestParamInfo<KernelTest::ParamType>& info) {
    return std::get<0>(info.param).name + form_suffix(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelTest,
                         testing::Combine(testing::ValuesIn(fold_kernels().begin(), fold_kernels().end()),
                                          testing::ValuesIn(EVERY_FORM)),
                         kernel_form_name);
#ifdef CASEFOLD_SIMDE_KERNELS
// The kernels this CPU may lack, on portable intrinsics.
INSTANTIATE_TEST_SUITE_P(OnSimde, KernelTest,
                         testing::Combine(testing::ValuesIn(simde_fold_kernels().begin(), simde_fold_kernels().end()),
                                          testing::ValuesIn(EVERY_FORM)),
                         kernel_form_name);
#endif

TEST(BestKernel, IsOneThatRunsHere) {
    const fold_kernel best = best_fold_kernel();
    const auto kernels = fold_kernels();
    const auto found = std::find_if(kernels.begin(), kernels.end(),
                                    [&](const fold_kernel_entry& entry) { return entry.fold == best; });
    ASSERT_NE(found, kernels.end());
    EXPECT_TRUE(found->runs_here());
}

// The kernels are listed slowest first, so the program runs the last one the
// CPU can run: on AArch64 that is always NEON.
TEST(BestKernel, IsTheLastListedThatRunsHere) {
    const auto kernels = fold_kernels();
    const auto last = std::find_if(kernels.rbegin(), kernels.rend(),
                                   [](const fold_kernel_entry& entry) { return entry.runs_here(); });
    ASSERT_NE(last, kernels.rend());
    EXPECT_EQ(best_fold_kernel(), last->fold) << "expected the " << last->name << " kernel";
#ifdef CASEFOLD_HAVE_NEON_KERNEL
    EXPECT_STREQ(last->name, "neon");
#endif
}

}  // namespace
