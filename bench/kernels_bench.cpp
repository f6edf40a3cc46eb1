// Each kernel alone, folding an in-cache buffer in place, in bytes per
// second: what the engine costs without the system calls around it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "corpora.hpp"
#include "fold_stream.hpp"

namespace {

void fold_kernel_bench(benchmark::State& state, const fold_kernel_entry& kernel, const char* kind) {
    if (!kernel.runs_here()) {
        state.SkipWithError("this CPU cannot run the kernel");
        return;
    }
    const std::string text = corpora::make_text(kind);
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
    const std::string text = corpora::make_text("prose");
    std::vector<char> buffer(text.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const bool registered = [] {
    benchmark::RegisterBenchmark("memcpy", copy_bench);
    for (const fold_kernel_entry& kernel : fold_kernels()) {
        for (const char* kind : corpora::KINDS) {
            benchmark::RegisterBenchmark((std::string(kernel.name) + "/" + kind).c_str(), fold_kernel_bench,
                                         kernel, kind);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
