// Each kernel alone, folding an in-cache buffer in place, in bytes per
// second: what the engine costs without the system calls around it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "casefold.h"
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

// The same, through the public API: casefold_fold in place, as the kernel
// above; casefold_fold_copy from an unchanged buffer into another; and
// memcpy followed by casefold_fold, which casefold_fold_copy must not be
// slower than.
enum class api_call { fold, fold_copy, memcpy_then_fold };

void api_bench(benchmark::State& state, api_call call, const char* kind) {
    const std::string text = corpora::make_text(kind);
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
    for (const char* kind : corpora::KINDS) {
        benchmark::RegisterBenchmark((std::string("api_fold/") + kind).c_str(), api_bench, api_call::fold, kind);
        benchmark::RegisterBenchmark((std::string("api_fold_copy/") + kind).c_str(), api_bench, api_call::fold_copy,
                                     kind);
        benchmark::RegisterBenchmark((std::string("memcpy_then_api_fold/") + kind).c_str(), api_bench,
                                     api_call::memcpy_then_fold, kind);
    }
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
