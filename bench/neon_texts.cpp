// Writes the first 256 KiB of each benchmark text to DIR/KIND.txt, for
// bench/neon_counts.sh: `neon_texts DIR`.
#include <algorithm>
#include <fstream>
#include <string>

#include "corpora.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 64;
    }
    for (const char* kind : corpora::WITH_REAL_SOURCES) {
        std::string text = corpora::make_text(kind);
        text.resize(std::min<std::size_t>(text.size(), std::size_t{256} * 1024));
        std::ofstream(std::string(argv[1]) + "/" + kind + ".txt", std::ios::binary) << text;
    }
    return 0;
}
