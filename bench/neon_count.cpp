// Folds one file once with one kernel, for bench/neon_counts.sh to count the
// instructions of under qemu: `neon_count before|after neon|scalar FILE`.
// The kernels of the engine before are linked in with their entry points
// renamed before_fold_stream_*.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fold_stream.hpp"

void before_fold_stream_neon(fold_state& state, char* data, std::size_t size) noexcept;
void before_fold_stream_scalar(fold_state& state, char* data, std::size_t size) noexcept;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: neon_count before|after neon|scalar FILE\n");
        return 64;
    }
    const std::string engine = argv[1];
    const std::string kernel = argv[2];
    std::ifstream file(argv[3], std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), {}};
    fold_kernel fold = nullptr;
    if (kernel == "neon") {
        fold = engine == "before" ? before_fold_stream_neon : fold_stream_neon;
    } else {
        fold = engine == "before" ? before_fold_stream_scalar : fold_stream_scalar;
    }
    fold_state state{};
    fold(state, text.data(), text.size());
    // Something of the result must leave, or the fold could be left out.
    return text.empty() ? 0 : static_cast<unsigned char>(text[0]) & 1U;
}
