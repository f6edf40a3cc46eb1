// The texts the kernels are measured on, each BUFFER_SIZE bytes: real C
// headers, and three made from a fixed seed (source code, prose, and text
// dense in marks).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corpora {

// Large enough that the branch predictor cannot learn the text by heart over
// the repetitions, small enough to stay in the last-level cache.
constexpr std::size_t BUFFER_SIZE = std::size_t{4} * 1024 * 1024;

// Real text: this machine's C headers, in a fixed order, until the buffer is
// full; empty where there are none.
inline std::string system_headers() {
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
inline std::string make_text(std::string_view kind) {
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

constexpr std::array<const char*, 4> KINDS{"headers", "source", "prose", "dense"};

}  // namespace corpora
