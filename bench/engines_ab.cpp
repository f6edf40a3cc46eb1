// Two engines in one process, each kernel of one against the same kernel of
// the other, on the benchmark texts: rounds of a few milliseconds each,
// alternating, and the median of the per-round speed ratios. A shared
// machine's slow spells last longer than a round, so they hit both sides of
// a ratio alike, which separate runs of two programs cannot promise.
//
// Built by bench/engines_ab.sh, which compiles the kernels of the engine
// before with their entry points renamed before_fold_stream_*.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpora.hpp"
#include "fold_stream.hpp"

void before_fold_stream_scalar(fold_state& state, char* data, std::size_t size) noexcept;
#ifdef CASEFOLD_HAVE_X86_KERNELS
void before_fold_stream_sse2(fold_state& state, char* data, std::size_t size) noexcept;
void before_fold_stream_avx2(fold_state& state, char* data, std::size_t size) noexcept;
void before_fold_stream_avx512(fold_state& state, char* data, std::size_t size) noexcept;
#endif

namespace {

struct kernel_pair {
    const char* name;
    fold_kernel before;
};

constexpr kernel_pair BEFORE[] = {
    {"scalar", before_fold_stream_scalar},
#ifdef CASEFOLD_HAVE_X86_KERNELS
    {"sse2", before_fold_stream_sse2},
    {"avx2", before_fold_stream_avx2},
    {"avx512", before_fold_stream_avx512},
#endif
};

double seconds(fold_kernel kernel, std::vector<char>& buffer, int passes) {
    fold_state state{};
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        kernel(state, buffer.data(), buffer.size());
        asm volatile("" ::: "memory");  // each pass folds the buffer anew
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// engines_ab [ROUNDS [KERNEL,...]]
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    const std::string only = argc > 2 ? argv[2] : "";
    std::printf("%d rounds; GB/s of the engine before and after, and the median of after/before per round\n\n",
                rounds);
    std::printf("%-8s %-7s %7s %7s %7s\n", "text", "kernel", "before", "after", "ratio");
    for (const char* kind : corpora::WITH_REAL_SOURCES) {
        const std::string text = corpora::make_text(kind);
        if (text.empty()) {
            std::printf("%-8s (no text of this kind here)\n", kind);
            continue;
        }
        std::vector<char> buffer(text.begin(), text.end());
        for (const kernel_pair& pair : BEFORE) {
            const auto after = std::find_if(fold_kernels().begin(), fold_kernels().end(),
                                            [&](const fold_kernel_entry& entry) { return std::strcmp(entry.name, pair.name) == 0; });
            if ((!only.empty() && only.find(pair.name) == std::string::npos) || after == fold_kernels().end() ||
                !after->runs_here()) {
                continue;
            }
            int passes = 1;  // enough for a round of 5 ms or more
            while (seconds(after->fold, buffer, passes) < 0.005) {
                passes *= 2;
            }
            std::vector<double> ratios;
            std::vector<double> before_times;
            std::vector<double> after_times;
            for (int round = 0; round < rounds; ++round) {
                const bool after_first = (round & 1) != 0;
                const double first = seconds(after_first ? after->fold : pair.before, buffer, passes);
                const double second = seconds(after_first ? pair.before : after->fold, buffer, passes);
                before_times.push_back(after_first ? second : first);
                after_times.push_back(after_first ? first : second);
                ratios.push_back(before_times.back() / after_times.back());
            }
            const double gigabytes = static_cast<double>(buffer.size()) * passes / 1e9;
            std::printf("%-8s %-7s %7.2f %7.2f %7.2f\n", kind, pair.name, gigabytes / median(before_times),
                        gigabytes / median(after_times), median(ratios));
            std::fflush(stdout);
        }
    }
    return 0;
}
