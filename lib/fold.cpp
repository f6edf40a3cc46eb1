#include "fold.hpp"

#include <algorithm>

namespace {

constexpr unsigned char PERCENT = '%';
constexpr unsigned char EXCLAMATION = '!';
constexpr unsigned char DOUBLE_QUOTE = '"';

// Only the 26 ASCII capitals are folded, whatever locale the environment names.
constexpr char lower_ascii(char byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

}  // namespace

void fold_chunk(std::span<const char> chunk, std::span<char, CHUNK_BUFFER_SIZE> out) noexcept {
    const std::size_t size = std::min(chunk.size(), CHUNK_TEXT_MAX);
    std::size_t at = 0;
    while (at < size) {
        const auto byte = static_cast<unsigned char>(chunk[at]);
        if (byte == PERCENT) {
            // A comment runs to the chunk's end: the rest is copied as it is.
            std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(at),
                      chunk.begin() + static_cast<std::ptrdiff_t>(size),
                      out.begin() + static_cast<std::ptrdiff_t>(at));
            at = size;
        } else if (byte == EXCLAMATION) {
            // The escaped byte is never interpreted; an escape cut off by the
            // chunk's end protects nothing in the next chunk.
            out[at] = chunk[at];
            ++at;
            if (at < size) {
                out[at] = chunk[at];
                ++at;
            }
        } else if (byte == DOUBLE_QUOTE) {
            // Everything up to and including the closing quote is protected;
            // only a quote ends the span, so '!' and '%' mean nothing inside.
            out[at] = chunk[at];
            ++at;
            while (at < size) {
                const char quoted = chunk[at];
                out[at] = quoted;
                ++at;
                if (static_cast<unsigned char>(quoted) == DOUBLE_QUOTE) {
                    break;
                }
            }
        } else {
            out[at] = lower_ascii(chunk[at]);
            ++at;
        }
    }
    out[size] = '\0';
}
