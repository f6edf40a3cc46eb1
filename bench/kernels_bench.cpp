// Each kernel alone, folding an in-cache buffer in place, in bytes per
// second: what the engine costs without the system calls around it; each
// kernel copying while it folds, against memcpy followed by folding in
// place; and each kernel marking the protected bytes, against folding.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "casefold.h"
#include "corpora.hpp"
#include "fold_stream.hpp"

namespace {

// How a benchmark folds: in place; copying from an unchanged buffer into
// another; or memcpy into the other and folding it in place, which copying
// must not be slower than.
enum class fold_call { in_place, copy, memcpy_then_in_place };

// Folds `text` over and over as `call` says, with `fold(data, size)` folding
// in place and `fold_copy(in, out, size)` copying. Folding in place leaves
// the marks where they were, so every pass does the same work.
template <class Fold, class FoldCopy>
void fold_passes(benchmark::State& state, fold_call call, const std::string& text, Fold fold, FoldCopy fold_copy) {
    std::vector<char> buffer(text.begin(), text.end());
    for (auto _ : state) {
        switch (call) {
        case fold_call::in_place:
            fold(buffer.data(), buffer.size());
            break;
        case fold_call::copy:
            fold_copy(text.data(), buffer.data(), text.size());
            break;
        case fold_call::memcpy_then_in_place:
            std::memcpy(buffer.data(), text.data(), text.size());
            fold(buffer.data(), buffer.size());
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void fold_kernel_bench(benchmark::State& state, const fold_kernel_entry& kernel, fold_call call, const char* kind) {
    if (!kernel.runs_here()) {
        state.SkipWithError("this CPU cannot run the kernel");
        return;
    }
    const std::string text = corpora::make_text(kind);
    if (text.empty()) {
        state.SkipWithError("no text of this kind here (latex, erlang: no package archive reachable, see stderr)");
        return;
    }
    fold_state fold{};
    fold_passes(
        state, call, text, [&](char* data, std::size_t size) { kernel.fold(fold, data, size); },
        [&](const char* in, char* out, std::size_t size) { kernel.fold_copy(fold, in, out, size); });
}

// Each kernel marking which bytes are protected, into a mask beside the
// text, for setting beside the same kernel folding in place.
void mark_kernel_bench(benchmark::State& state, const fold_kernel_entry& kernel, const char* kind) {
    if (!kernel.runs_here()) {
        state.SkipWithError("this CPU cannot run the kernel");
        return;
    }
    const std::string text = corpora::make_text(kind);
    if (text.empty()) {
        state.SkipWithError("no text of this kind here (latex, erlang: no package archive reachable, see stderr)");
        return;
    }
    std::vector<unsigned char> mask(text.size());
    fold_state marking{};
    for (auto _ : state) {
        kernel.mark(marking, text.data(), mask.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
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

// The same through the public API, with the kernel the library picks:
// casefold_fold and casefold_fold_copy.
void api_bench(benchmark::State& state, fold_call call, const char* kind) {
    const std::string text = corpora::make_text(kind);
    if (text.empty()) {
        state.SkipWithError("no text of this kind on this machine");
        return;
    }
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    fold_passes(
        state, call, text, [&](char* data, std::size_t size) { casefold_fold(&stream, data, size); },
        [&](const char* in, char* out, std::size_t size) { casefold_fold_copy(&stream, in, out, size); });
    state.SetLabel(casefold_kernel());
}

const bool registered = [] {
    benchmark::RegisterBenchmark("memcpy", copy_bench);
    for (const char* kind : corpora::WITH_REAL_SOURCES) {
        benchmark::RegisterBenchmark((std::string("api_fold/") + kind).c_str(), api_bench, fold_call::in_place, kind);
        benchmark::RegisterBenchmark((std::string("api_fold_copy/") + kind).c_str(), api_bench, fold_call::copy,
                                     kind);
        benchmark::RegisterBenchmark((std::string("memcpy_then_api_fold/") + kind).c_str(), api_bench,
                                     fold_call::memcpy_then_in_place, kind);
    }
    // "avx2/headers" folds in place, "avx2_copy/headers" copies, and
    // "memcpy_then_avx2/headers" copies with memcpy and folds in place.
    for (const fold_kernel_entry& kernel : fold_kernels()) {
        for (const char* kind : corpora::WITH_REAL_SOURCES) {
            const std::string name = kernel.name;
            benchmark::RegisterBenchmark((name + "/" + kind).c_str(), fold_kernel_bench, kernel, fold_call::in_place,
                                         kind);
            benchmark::RegisterBenchmark((name + "_copy/" + kind).c_str(), fold_kernel_bench, kernel, fold_call::copy,
                                         kind);
            benchmark::RegisterBenchmark(("memcpy_then_" + name + "/" + kind).c_str(), fold_kernel_bench, kernel,
                                         fold_call::memcpy_then_in_place, kind);
            benchmark::RegisterBenchmark((name + "_protected/" + kind).c_str(), mark_kernel_bench, kernel, kind);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
