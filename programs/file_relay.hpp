// Folding a regular file on two threads that take turns.
#ifndef CASEFOLD_PROGRAM_FILE_RELAY_HPP
#define CASEFOLD_PROGRAM_FILE_RELAY_HPP

#include <cstddef>

namespace casefold_program {

// The size of the blocks a regular file is read in, one per thread.
constexpr std::size_t FILE_BLOCK_SIZE = std::size_t{1} << 20;

// The most threads that take turns: with four, reading the page cache is
// what limits them on most text; their blocks are 4 MiB in all.
constexpr unsigned MOST_THREADS = 4;

// The status fold_file_in_turns gives when it could not start its second
// thread; it has then read and written nothing.
constexpr int RELAY_NOT_STARTED = -1;

// Folds standard input, a regular file, to standard output and returns the
// exit status: 0, or 1 after a read or write failed (reported). `threads`
// threads (2 to MOST_THREADS) take turns: each reads a block at its place in
// the file and folds what it can of it while another has the turn; then, in
// the block's turn, it folds the rest with the stream handed on from the
// block before, writes the block and hands the stream on. Standard input's
// file offset is left after the last byte taken, as reading it in order
// would leave it.
int fold_file_in_turns(unsigned threads) noexcept;

}  // namespace casefold_program

#endif
