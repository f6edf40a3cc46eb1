// Two engines in one process, each kernel of one against the same kernel of
// the other, on the benchmark texts: rounds of a few milliseconds each,
// alternating, and the median of the per-round speed ratios. A shared
// machine's slow spells last longer than a round, so they hit both sides of
// a ratio alike, which separate runs of two programs cannot promise.
//
// Each kernel is timed folding in place, and copying while it folds: against
// the copying kernel before, or, where the engine before had none, against
// memcpy followed by its folding in place.
//
// Built by bench/engines_ab.sh, which compiles the kernels of the engine
// before with their entry points renamed before_fold_stream_* (and
// CASEFOLD_BEFORE_COPIES defined where they copy too).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpora.hpp"
#include "fold_stream.hpp"

#ifdef CASEFOLD_BEFORE_COPIES
#define BEFORE_KERNEL(name)                                                                                     \
    void before_fold_stream_##name(fold_state& state, char* data, std::size_t size) noexcept;                  \
    void before_fold_stream_copy_##name(fold_state& state, const char* in, char* out, std::size_t size) noexcept;
#define BEFORE_ENTRY(name) {#name, before_fold_stream_##name, before_fold_stream_copy_##name}
#else
#define BEFORE_KERNEL(name) void before_fold_stream_##name(fold_state& state, char* data, std::size_t size) noexcept;
#define BEFORE_ENTRY(name) {#name, before_fold_stream_##name, nullptr}
#endif

BEFORE_KERNEL(scalar)
#ifdef CASEFOLD_HAVE_X86_KERNELS
BEFORE_KERNEL(sse2)
BEFORE_KERNEL(avx2)
BEFORE_KERNEL(avx512)
#endif

namespace {

struct kernel_pair {
    const char* name;
    fold_kernel before;
    fold_copy_kernel before_copy;  // null where the engine before only folds in place
};

constexpr kernel_pair BEFORE[] = {
    BEFORE_ENTRY(scalar),
#ifdef CASEFOLD_HAVE_X86_KERNELS
    BEFORE_ENTRY(sse2),
    BEFORE_ENTRY(avx2),
    BEFORE_ENTRY(avx512),
#endif
};

// One way of folding the text: in place in `buffer`, or copying from `text`
// into it, with a kernel's copying form or with memcpy and its folding in
// place.
struct fold_way {
    fold_kernel fold;
    fold_copy_kernel fold_copy;  // null: in place
    bool memcpy_first;

    void operator()(fold_state& state, const std::string& text, std::vector<char>& buffer) const {
        if (memcpy_first) {
            std::memcpy(buffer.data(), text.data(), text.size());
        }
        if (fold_copy != nullptr) {
            fold_copy(state, text.data(), buffer.data(), text.size());
        } else {
            fold(state, buffer.data(), buffer.size());
        }
    }
};

double seconds(const fold_way& way, const std::string& text, std::vector<char>& buffer, int passes) {
    fold_state state{};
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        way(state, text, buffer);
        asm volatile("" ::: "memory");  // each pass folds the buffer anew
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `after` against `before` in alternating rounds and prints a line.
void compare(const char* kind, const std::string& label, const fold_way& before, const fold_way& after,
             const std::string& text, std::vector<char>& buffer, int rounds) {
    int passes = 1;  // enough for a round of 5 ms or more
    while (seconds(after, text, buffer, passes) < 0.005) {
        passes *= 2;
    }
    std::vector<double> ratios;
    std::vector<double> before_times;
    std::vector<double> after_times;
    for (int round = 0; round < rounds; ++round) {
        const bool after_first = (round & 1) != 0;
        const double first = seconds(after_first ? after : before, text, buffer, passes);
        const double second = seconds(after_first ? before : after, text, buffer, passes);
        before_times.push_back(after_first ? second : first);
        after_times.push_back(after_first ? first : second);
        ratios.push_back(before_times.back() / after_times.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(before_times.begin(), before_times.end());
    std::sort(after_times.begin(), after_times.end());
    const double gigabytes = static_cast<double>(buffer.size()) * passes / 1e9;
    std::printf("%-8s %-24s %7.2f %7.2f %7.2f\n", kind, label.c_str(), gigabytes / before_times[rounds / 2],
                gigabytes / after_times[rounds / 2], ratios[rounds / 2]);
    std::fflush(stdout);
}

}  // namespace

// engines_ab [ROUNDS [KERNEL,...]]
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    const std::string only = argc > 2 ? argv[2] : "";
    std::printf("%d rounds; GB/s of the engine before and after, and the median of after/before per round\n\n",
                rounds);
    std::printf("%-8s %-24s %7s %7s %7s\n", "text", "kernel", "before", "after", "ratio");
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
            const std::string name = pair.name;
            compare(kind, name, {pair.before, nullptr, false}, {after->fold, nullptr, false}, text, buffer, rounds);
            const fold_way copying{after->fold, after->fold_copy, false};
            if (pair.before_copy != nullptr) {
                compare(kind, name + " copy", {pair.before, pair.before_copy, false}, copying, text, buffer, rounds);
            } else {
                compare(kind, name + " memcpy+fold/copy", {pair.before, nullptr, true}, copying, text, buffer,
                        rounds);
            }
        }
    }
    return 0;
}
