// libFuzzer target: every kernel this CPU runs, fed the input in pieces of
// sizes taken from the input itself, must give the bytes of chunk-by-chunk
// folding with fold_chunk: folding in place; copying into a buffer of its
// own; and with the pieces taken in turn in place, copied and copied onto
// themselves. A copy leaves its input as it was and writes nothing outside
// its output. Each kernel's mask of protected bytes, in the same pieces, must
// be the one the plain rules give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chunk_model.hpp"
#include "fold_forms.hpp"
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
    const std::string expected_marks = marks_by_chunks(input);

    for (const fold_kernel_entry& kernel : fold_kernels()) {
        if (!kernel.runs_here()) {
            continue;
        }
        for (const fold_form form : {fold_form::in_place, fold_form::copy, fold_form::mixed}) {
            fold_state state{};
            std::uint32_t sizes = piece_seed * 2654435761U + 1;
            const folded result = fold_in_form(
                input, form, [&](char* bytes, std::size_t length) { kernel.fold(state, bytes, length); },
                [&](const char* in, char* out, std::size_t length) { kernel.fold_copy(state, in, out, length); },
                [&]() -> std::size_t {
                    sizes = sizes * 1103515245U + 12345U;
                    return piece_seed < 128 ? input.size() : 1 + (sizes >> 16) % 1500;
                });
            if (!result.fault.empty()) {
                std::fprintf(stderr, "kernel %s, %s: %s\n", kernel.name, form_name(form), result.fault.c_str());
                std::abort();
            }
            if (result.text != expected) {
                std::fprintf(stderr, "kernel %s, %s: differs from chunk-by-chunk folding\n", kernel.name,
                             form_name(form));
                std::abort();
            }
        }
        fold_state state{};
        std::string mask(input.size(), '?');
        std::uint32_t sizes = piece_seed * 2246822519U + 7;
        for (std::size_t at = 0; at < input.size();) {
            sizes = sizes * 1103515245U + 12345U;
            const std::size_t piece = std::min(input.size() - at, piece_seed < 64 ? input.size() : 1 + (sizes >> 16) % 1500);
            kernel.mark(state, input.data() + at, reinterpret_cast<unsigned char*>(mask.data() + at), piece);
            at += piece;
        }
        for (char& bit : mask) {
            bit = bit == 1 ? '1' : bit == 0 ? '0' : '?';
        }
        if (mask != expected_marks) {
            std::fprintf(stderr, "kernel %s: protected bytes differ from the plain rules\n", kernel.name);
            std::abort();
        }
    }
    return 0;
}
