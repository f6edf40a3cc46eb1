// The plain way to fold a whole stream, written straight from the rules: cut
// it into chunks (after a newline, after CHUNK_TEXT_MAX bytes, or at the end)
// and fold each chunk with fold_chunk. Every faster path is held to this.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "fold.hpp"

inline std::string fold_by_chunks(std::string_view input) {
    std::string folded;
    folded.reserve(input.size());
    std::array<char, CHUNK_BUFFER_SIZE> out{};
    while (!input.empty()) {
        const std::size_t newline = input.find('\n');
        const std::size_t line = newline == std::string_view::npos ? input.size() : newline + 1;
        const std::size_t length = std::min(line, CHUNK_TEXT_MAX);
        fold_chunk(input.substr(0, length), out);
        folded.append(out.data(), length);
        input.remove_prefix(length);
    }
    return folded;
}
