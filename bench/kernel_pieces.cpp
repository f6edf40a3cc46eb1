// One native kernel folding a file as the WebAssembly modules do: piece by
// piece, each piece copied into a work buffer and folded there in place,
// one stream across them. Only the folding is timed, so that what
// bench/js_ratios.mjs sets beside the same work in Node.js is the two
// kernels alone.
//
//   casefold_kernel_pieces KERNEL FILE PIECE_BYTES
//
// prints the nanoseconds the kernel spent folding the whole file, the least
// of two passes (the first warms the caches, as in Node.js).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fold_stream.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KERNEL FILE PIECE_BYTES\n", argv[0]);
        return 64;
    }
    const std::string_view wanted = argv[1];
    const fold_kernel_entry* kernel = nullptr;
    for (const fold_kernel_entry& entry : fold_kernels()) {
        if (entry.name == wanted && entry.runs_here()) {
            kernel = &entry;
        }
    }
    if (kernel == nullptr) {
        std::fprintf(stderr, "%s: no kernel %s runs here\n", argv[0], argv[1]);
        return 1;
    }
    std::ifstream file(argv[2], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    const auto piece_size = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
    if (!file.is_open() || piece_size == 0) {
        std::fprintf(stderr, "%s: cannot read %s, or no piece size\n", argv[0], argv[2]);
        return 1;
    }
    std::vector<char> buffer(piece_size);
    std::chrono::nanoseconds least = std::chrono::nanoseconds::max();
    for (int pass = 0; pass < 2; ++pass) {
        fold_state state;
        std::chrono::nanoseconds folding{0};
        for (std::size_t at = 0; at < text.size(); at += piece_size) {
            const std::size_t size = std::min(piece_size, text.size() - at);
            std::memcpy(buffer.data(), text.data() + at, size);
            const auto start = std::chrono::steady_clock::now();
            kernel->fold(state, buffer.data(), size);
            folding += std::chrono::steady_clock::now() - start;
        }
        least = std::min(least, folding);
    }
    std::printf("%lld\n", static_cast<long long>(least.count()));
    return 0;
}
