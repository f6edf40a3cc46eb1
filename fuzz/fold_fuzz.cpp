// libFuzzer target: every kernel this CPU runs, fed the input in pieces of
// sizes taken from the input itself, must give the bytes of chunk-by-chunk
// folding with fold_chunk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chunk_model.hpp"
#include "fold_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte sets the piece sizes; the rest is the stream. Repeating
    // the input makes long lines and many blocks out of short inputs.
    const unsigned piece_seed = data[0];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string input;
    for (unsigned copy = 0; copy <= (piece_seed & 7U); ++copy) {
        input.append(body);
    }
    const std::string expected = fold_by_chunks(input);

    for (const fold_kernel_entry& kernel : fold_kernels()) {
        if (!kernel.runs_here()) {
            continue;
        }
        std::string folded = input;
        fold_state state{};
        std::size_t at = 0;
        std::uint32_t sizes = piece_seed * 2654435761U + 1;
        while (at < folded.size()) {
            sizes = sizes * 1103515245U + 12345U;
            const std::size_t piece = piece_seed < 128 ? folded.size() : 1 + (sizes >> 16) % 1500;
            const std::size_t take = piece < folded.size() - at ? piece : folded.size() - at;
            kernel.fold(state, folded.data() + at, take);
            at += take;
        }
        if (folded != expected) {
            std::fprintf(stderr, "kernel %s differs from chunk-by-chunk folding\n", kernel.name);
            std::abort();
        }
    }
    return 0;
}
