// Each kernel alone, folding an in-cache buffer in place, in bytes per
// second: what the engine costs without the system calls around it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "casefold.h"
#include "fold_stream.hpp"

namespace {

// Large enough that the branch predictor cannot learn the text by heart over
// the repetitions, small enough to stay in the last-level cache.
constexpr std::size_t BUFFER_SIZE = std::size_t{4} * 1024 * 1024;

// Real text: this machine's C headers, in a fixed order, until the buffer is
// full; empty where there are none.
std::string system_headers() {
    std::vector<std::filesystem::path> paths;
    std::error_code failed;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", failed);
         !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
        if (it->path().extension() == ".h" && it->is_regular_file(failed)) {
            paths.push_back(it->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(file), {});
        if (text.size() >= BUFFER_SIZE) {
            text.resize(BUFFER_SIZE);
            break;
        }
    }
    return text;
}

// Text of the given kind, drawn from a fixed seed.
std::string make_text(std::string_view kind) {
    if (kind == "headers") {
        return system_headers();
    }
    std::mt19937 engine(1);
    auto pick = [&](unsigned high) { return std::uniform_int_distribution<unsigned>(0, high)(engine); };
    auto word = [&] {
        std::string w;
        const unsigned length = 2 + pick(7);
        const unsigned style = pick(9);
        for (unsigned i = 0; i < length; ++i) {
            const char letter = static_cast<char>('a' + pick(25));
            w += (style < 2 || (style < 5 && i == 0)) ? static_cast<char>(letter - 32) : letter;
        }
        return w;
    };
    // The pattern with each '@' replaced by a new word. The words are drawn
    // in order, left to right, so that every compiler makes the same text.
    auto fill = [&](std::string_view pattern) {
        std::string line;
        for (const char c : pattern) {
            c == '@' ? void(line += word()) : line.push_back(c);
        }
        return line;
    };
    std::string text;
    while (text.size() < BUFFER_SIZE) {
        if (kind == "source") {
            switch (pick(5)) {
            case 0: text += fill("    @ = @(@, @);\n"); break;
            case 1: text += fill("    if (!@) return @;\n"); break;
            case 2: text += fill("    printf(\"@: %d\", @); % @ @\n"); break;
            case 3: text += fill("#define @_@ 42\n"); break;
            case 4: text += fill("static @ *@(const @ *@);\n"); break;
            default: text += "}\n"; break;
            }
        } else if (kind == "prose") {
            std::string line;
            while (line.size() < 64) {
                line += word();
                line += pick(12) == 0 ? ". " : " ";
            }
            text += line + "\n";
        } else {  // dense: a quarter of the bytes are marks
            const unsigned length = 20 + pick(100);
            for (unsigned i = 0; i < length; ++i) {
                text += pick(3) == 0 ? "%!\""[pick(2)] : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh  "[pick(35)];
            }
            text += '\n';
        }
    }
    text.resize(BUFFER_SIZE);
    return text;
}

void fold_kernel_bench(benchmark::State& state, const fold_kernel_entry& kernel, const char* kind) {
    if (!kernel.runs_here()) {
        state.SkipWithError("this CPU cannot run the kernel");
        return;
    }
    const std::string text = make_text(kind);
    if (text.empty()) {
        state.SkipWithError("no text of this kind on this machine");
        return;
    }
    std::vector<char> buffer(text.begin(), text.end());
    fold_state fold{};
    for (auto _ : state) {
        // Folding in place leaves the marks where they were, so every pass
        // does the same work.
        kernel.fold(fold, buffer.data(), buffer.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void copy_bench(benchmark::State& state) {
    const std::string text = make_text("prose");
    std::vector<char> buffer(text.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same, through the public API: casefold_fold in place, as the kernel
// above; casefold_fold_copy from an unchanged buffer into another; and
// memcpy followed by casefold_fold, which casefold_fold_copy must not be
// slower than.
enum class api_call { fold, fold_copy, memcpy_then_fold };

void api_bench(benchmark::State& state, api_call call, const char* kind) {
    const std::string text = make_text(kind);
    if (text.empty()) {
        state.SkipWithError("no text of this kind on this machine");
        return;
    }
    std::vector<char> buffer(text.begin(), text.end());
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    for (auto _ : state) {
        switch (call) {
        case api_call::fold:
            casefold_fold(&stream, buffer.data(), buffer.size());
            break;
        case api_call::fold_copy:
            casefold_fold_copy(&stream, text.data(), buffer.data(), text.size());
            break;
        case api_call::memcpy_then_fold:
            std::memcpy(buffer.data(), text.data(), text.size());
            casefold_fold(&stream, buffer.data(), buffer.size());
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
    state.SetLabel(casefold_kernel());
}

const bool registered = [] {
    benchmark::RegisterBenchmark("memcpy", copy_bench);
    for (const char* kind : {"headers", "source", "prose", "dense"}) {
        benchmark::RegisterBenchmark((std::string("api_fold/") + kind).c_str(), api_bench, api_call::fold, kind);
        benchmark::RegisterBenchmark((std::string("api_fold_copy/") + kind).c_str(), api_bench, api_call::fold_copy,
                                     kind);
        benchmark::RegisterBenchmark((std::string("memcpy_then_api_fold/") + kind).c_str(), api_bench,
                                     api_call::memcpy_then_fold, kind);
    }
    for (const fold_kernel_entry& kernel : fold_kernels()) {
        for (const char* kind : {"headers", "source", "prose", "dense"}) {
            benchmark::RegisterBenchmark((std::string(kernel.name) + "/" + kind).c_str(), fold_kernel_bench,
                                         kernel, kind);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
