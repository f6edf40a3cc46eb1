// The plain way to fold a whole stream, written straight from the rules: cut
// it into chunks (after a newline, after CHUNK_TEXT_MAX bytes, or at the end)
// and fold each chunk with fold_chunk. Every faster path is held to this,
// and so is every mask of protected bytes, by marks_by_chunks below.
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

inline bool is_mark(char byte) { return byte == '%' || byte == '!' || byte == '"'; }

// The mask the plain rules give, one '1' or '0' a byte. A mark is protected
// wherever it stands: it opens a span, or is inside one. Any other byte is
// protected exactly where a capital in its place would be kept: so each chunk
// is folded by fold_chunk with every byte but the marks turned into 'A', and
// an 'A' that comes out is a protected byte.
inline std::string marks_by_chunks(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    std::array<char, CHUNK_BUFFER_SIZE> out{};
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::size_t line = newline == std::string_view::npos ? text.size() : newline + 1;
        const std::size_t length = std::min(line, CHUNK_TEXT_MAX);
        std::string capitals(text.substr(0, length));
        std::replace_if(
            capitals.begin(), capitals.end(), [](char byte) { return !is_mark(byte); }, 'A');
        fold_chunk(capitals, out);
        for (std::size_t at = 0; at < length; ++at) {
            shown.push_back(is_mark(capitals[at]) || out[at] == 'A' ? '1' : '0');
        }
        text.remove_prefix(length);
    }
    return shown;
}
