// Instructions per 64 bytes that each kernel spends on each benchmark text,
// for the CPUs this machine cannot time: run under Bochs by
// bench/kernel_instructions, whose script explains the counting.
//
//   casefold_kernel_instructions write DIR          writes the texts to DIR (on the host)
//   casefold_kernel_instructions count DIR [KIND]   counts on them, or on one (in the guest)
//
// Bochs's time-stamp counter advances by one for each instruction it runs, so
// two reads around one fold give the fold's instructions, with whatever
// interrupts came in between (at the guest's slow clock, a few per second of
// wall time). A loop of a known number of instructions, measured the same
// way first, shows that this holds.
#include <x86intrin.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "corpora.hpp"
#include "fold_stream.hpp"

namespace {

// Ticks of the time-stamp counter per instruction of a loop of two
// instructions run `rounds` times.
double ticks_per_instruction(std::uint64_t rounds) {
    std::uint64_t left = rounds;
    const std::uint64_t start = __rdtsc();
    asm volatile("1: dec %0\n\tjnz 1b" : "+r"(left));
    const std::uint64_t stop = __rdtsc();
    return static_cast<double>(stop - start) / static_cast<double>(2 * rounds);
}

int write_texts(const std::string& dir) {
    for (const char* kind : corpora::KINDS) {
        const std::string text = corpora::make_text(kind);
        std::ofstream file(dir + "/" + kind, std::ios::binary);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!file || text.empty()) {
            std::fprintf(stderr, "cannot write the %s text to %s\n", kind, dir.c_str());
            return 1;
        }
    }
    return 0;
}

int count(const std::string& dir, std::string_view only) {
    std::printf("count: ticks per instruction %.4f\n", ticks_per_instruction(10'000'000));
    for (const char* kind : corpora::KINDS) {
        if (!only.empty() && only != kind) {
            continue;
        }
        std::ifstream file(dir + "/" + kind, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        if (text.empty()) {
            std::fprintf(stderr, "no %s text in %s\n", kind, dir.c_str());
            return 1;
        }
        for (const fold_kernel_entry& kernel : fold_kernels()) {
            if (!kernel.runs_here()) {
                continue;
            }
            std::vector<char> buffer(text.begin(), text.end());
            // Folding in place leaves the marks where they were, so the
            // second pass does the same work as the first, without its first
            // touches of the buffer's pages.
            fold_state state{};
            kernel.fold(state, buffer.data(), buffer.size());
            state = fold_state{};
            const std::uint64_t start = __rdtsc();
            kernel.fold(state, buffer.data(), buffer.size());
            const std::uint64_t stop = __rdtsc();
            std::printf("count: %s %s %zu bytes %llu ticks\n", kernel.name, kind, buffer.size(),
                        static_cast<unsigned long long>(stop - start));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc >= 3 ? argv[1] : "";
    if (mode == "write" && argc == 3) {
        return write_texts(argv[2]);
    }
    if (mode == "count" && argc <= 4) {
        return count(argv[2], argc == 4 ? argv[3] : "");
    }
    std::fprintf(stderr, "usage: %s write DIR | count DIR [KIND]\n", argv[0]);
    return 2;
}
