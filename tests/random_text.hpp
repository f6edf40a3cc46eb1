// Random inputs that go where the folding can go wrong: dense in marks,
// letters of both cases, NUL, CR and high bytes, with lines just around the
// chunk limit and lines far longer than a chunk.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

class random_text {
public:
    explicit random_text(std::uint64_t seed) : engine_(seed) {}

    std::string text(std::size_t size) {
        std::string out;
        out.reserve(size + 1);
        while (out.size() < size) {
            // Each line gets its own share of marks, from none to nearly half,
            // so that long lines also have marks right at a chunk cut that no
            // earlier mark has already swallowed.
            static constexpr unsigned mark_weights[] = {0, 1, 3, 10, 40, 150, 450};
            const unsigned mark_weight = mark_weights[pick(0, 6)];
            const std::size_t line = line_length();
            const std::size_t start = out.size();
            for (std::size_t at = 0; at < line && out.size() < size; ++at) {
                out.push_back(byte(mark_weight));
            }
            // Often put a mark right before a chunk cut, where a scanner is
            // most tempted to carry it into the next chunk.
            for (std::size_t cut = CUT; start + cut + 1 < out.size(); cut += CUT) {
                if (pick(0, 1) == 0) {
                    out[start + cut - pick(0, 1)] = "%!\""[pick(0, 2)];
                    out[start + cut] = static_cast<char>(pick('A', 'Z'));
                }
            }
            out.push_back('\n');
        }
        out.resize(size);
        return out;
    }

    unsigned pick(unsigned low, unsigned high) {
        return std::uniform_int_distribution<unsigned>(low, high)(engine_);
    }

private:
    static constexpr std::size_t CUT = 511;  // bytes in a full chunk

    std::size_t line_length() {
        switch (pick(0, 5)) {
        case 0: return pick(0, 4);
        case 1: return pick(505, 517);    // around one chunk
        case 2: return pick(1017, 1028);  // around two chunks
        case 3: return pick(600, 5000);   // long lines
        default: return pick(0, 120);
        }
    }

    // `mark_weight` is the share of marks in thousandths.
    char byte(unsigned mark_weight) {
        static constexpr std::string_view marks = "%!\"";
        const unsigned roll = pick(0, 999);
        if (roll < mark_weight) {
            return marks[pick(0, 2)];
        }
        switch (roll % 8) {
        case 0: return static_cast<char>(pick(0, 255));  // anything: NUL, CR, high bytes
        case 1: return static_cast<char>(pick('a', 'z'));
        case 2: return "\0\r\x80\xC3\xFF@[`{"[pick(0, 9)];  // neighbours of the letters and odd bytes
        default: return static_cast<char>(pick('A', 'Z'));
        }
    }

    std::mt19937_64 engine_;
};
