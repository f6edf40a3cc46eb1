// The public API, casefold.h, with every kernel behind it in turn: random
// streams cut into random pieces, folded in place and copied, must give the
// bytes of chunk-by-chunk folding with fold_chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_kernel.hpp"
#include "casefold.h"
#include "chunk_model.hpp"
#include "fold_forms.hpp"
#include "fold_stream.hpp"
#include "random_text.hpp"
#include "skipped_kernel.hpp"

// Names the kernel in test output instead of dumping its bytes.
void PrintTo(const fold_kernel_entry& kernel, std::ostream* out);

namespace {

// Folds `input` through the public API in pieces of the sizes `next_piece`
// gives (0 included), in the form `how` says, and returns the bytes out.
template <class PieceSizes>
std::string fold_through_api(const std::string& input, fold_form how, PieceSizes next_piece) {
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    const folded result = fold_in_form(
        input, how, [&](char* data, std::size_t size) { casefold_fold(&stream, data, size); },
        [&](const char* in, char* out, std::size_t size) { casefold_fold_copy(&stream, in, out, size); }, next_piece);
    EXPECT_EQ(result.fault, "");
    return result.text;
}

class ApiTest : public testing::TestWithParam<fold_kernel_entry> {
protected:
    void SetUp() override {
        if (!GetParam().runs_here()) {
            GTEST_SKIP() << why_kernel_is_skipped(GetParam());
        }
        use_api_kernel(GetParam());
        ASSERT_STREQ(casefold_kernel(), GetParam().name);
    }
    void TearDown() override { use_api_kernel(best_fold_kernel_entry()); }
};

TEST_P(ApiTest, RandomStreamsCutIntoRandomPieces) {
    for (const fold_form how : {fold_form::in_place, fold_form::copy, fold_form::copy_onto_itself, fold_form::mixed}) {
        for (std::uint64_t seed = 1; seed <= 120; ++seed) {
            random_text random(seed);
            const std::string input = random.text(random.pick(0, 40000));
            const std::string expected = fold_by_chunks(input);
            // Empty pieces among tiny ones, pieces around the 64-byte unit,
            // and pieces longer than the 16 KiB a copy goes in.
            const unsigned widest = std::vector<unsigned>{3, 70, 600, 40000}[seed % 4];
            const std::string folded =
                fold_through_api(input, how, [&] { return random.pick(0, 7) == 0 ? 0 : random.pick(1, widest); });
            ASSERT_TRUE(folded == expected) << "seed " << seed << ", " << form_name(how);
        }
    }
}

TEST_P(ApiTest, LongStreamInOneCall) {
    random_text random(42);
    const std::string input = random.text(1'000'000);
    const std::string expected = fold_by_chunks(input);
    for (const fold_form how : {fold_form::in_place, fold_form::copy, fold_form::copy_onto_itself}) {
        bool first = true;
        const std::string folded = fold_through_api(input, how, [&]() -> std::size_t {
            return std::exchange(first, false) ? input.size() : 0;
        });
        EXPECT_TRUE(folded == expected) << form_name(how);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, ApiTest, testing::ValuesIn(fold_kernels().begin(), fold_kernels().end()),
                         [](const testing::TestParamInfo<fold_kernel_entry>& kernel) { return kernel.param.name; });

// A stream in the middle of a quote, a comment and a chunk, made fresh by each
// of the three ways there are, then folded: the text must fold as the start
// of a stream.
TEST(ApiStream, EveryWayOfMakingAFreshStreamIsTheSame) {
    const std::string opened = "\"OPEN QUOTE !";
    const std::string text = "ABC \"DEF\" !GHI % JKL\nMNO\n";
    const std::string expected = fold_by_chunks(text);
    auto fold_after = [&](casefold_stream& stream) {
        std::string out = text;
        casefold_fold(&stream, out.data(), out.size());
        return out;
    };
    casefold_stream initialised = CASEFOLD_STREAM_INIT;
    EXPECT_EQ(fold_after(initialised), expected);

    casefold_stream zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);
    EXPECT_EQ(fold_after(zeroed), expected);

    casefold_stream reused = CASEFOLD_STREAM_INIT;
    std::string first = opened;
    casefold_fold(&reused, first.data(), first.size());
    casefold_stream_init(&reused);
    EXPECT_EQ(fold_after(reused), expected);

    static casefold_stream static_stream;
    EXPECT_EQ(fold_after(static_stream), expected);
}

TEST(ApiStream, EmptyPiecesTakeNull) {
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    casefold_fold(&stream, nullptr, 0);
    casefold_fold_copy(&stream, nullptr, nullptr, 0);
    std::string text = "ABC";
    casefold_fold(&stream, text.data(), text.size());
    EXPECT_EQ(text, "abc");
}

TEST(ApiInfo, KernelIsTheBestThatRunsHere) {
    EXPECT_STREQ(casefold_kernel(), best_fold_kernel_entry().name);
}

TEST(ApiInfo, VersionIsTheHeaders) {
    const std::string version = std::to_string(CASEFOLD_VERSION_MAJOR) + "." + std::to_string(CASEFOLD_VERSION_MINOR) +
                                "." + std::to_string(CASEFOLD_VERSION_PATCH);
    EXPECT_EQ(casefold_version(), version);
}

}  // namespace
