// The portable kernel: the block walk of block_fold.hpp with byte loops, for
// CPUs that have no vector kernel here.
#include "block_fold.hpp"

namespace {

struct scalar_bytes {
    // One block at a time.
    using lanes = std::uint64_t __attribute__((vector_size(8)));
    // A group is then one 64-byte block, shorter than a chunk, so prepare_group never picks the
    // lone path and only a partial tail reaches fold_any_block.
    static constexpr unsigned LANES = 1;

    // Bit k must stand for lane k, since prepare_group takes the highest set bit as a block index.
    static unsigned nonzero_lanes(lanes masks) noexcept {
        unsigned bits = 0;
        for (unsigned lane = 0; lane < LANES; ++lane) {
            bits |= static_cast<unsigned>(masks[lane] != 0) << lane;
        }
        return bits;
    }

    static block_marks classify(const unsigned char* block) noexcept {
        block_marks marks;
        for (unsigned at = 0; at < BLOCK_SIZE; ++at) {
            const std::uint64_t bit = std::uint64_t{1} << at;
            switch (block[at]) {
            case '%': marks.percent |= bit; break;
            case '!': marks.exclamation |= bit; break;
            case '"': marks.quote |= bit; break;
            case '\n': marks.newline |= bit; break;
            default: break;
            }
        }
        return marks;
    }


    static void fold_letters(unsigned char* block, std::uint64_t protect) noexcept {
        for (unsigned at = 0; at < BLOCK_SIZE; ++at) {
            // The cast wraps bytes below 'A' to high values, so one compare checks both ends: '@'
            // gives 255, 'Z' 25, '[' 26.
            const bool upper = static_cast<unsigned char>(block[at] - 'A') < 26U;
            if (upper && ((protect >> at) & 1U) == 0) {
                block[at] = static_cast<unsigned char>(block[at] + ('a' - 'A'));
            }
        }
    }
};

}  // namespace

// Calls for one stream must share `state` and come in order; size 0 leaves it unchanged.
void fold_stream_scalar(fold_state& state, char* data, std::size_t size) noexcept {
    fold_stream<scalar_bytes>(state, data, size);
}
