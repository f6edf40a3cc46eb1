// casefold: fold upper-case ASCII letters to lower case, except in protected text.
//
// Input is cut into chunks: the bytes up to and including a newline, or 511
// bytes, or the rest of the input, whichever comes first. Each chunk is folded
// on its own, starting in normal scanning. Inside a chunk three kinds of text
// are protected and pass through byte for byte:
//
//   comment span   from '%' to the end of the chunk
//   quoted span    from '"' up to and including the next '"' (or the chunk's end)
//   escape pair    '!' and the one byte after it (if that byte is in the chunk)
//
// Every other byte passes unchanged, except that 'A'..'Z' become 'a'..'z'.
// NUL is an ordinary byte. Output byte i always stands for input byte i.
#pragma once

#include <cstddef>
#include <span>

// Size of a chunk buffer: the longest chunk text and its NUL terminator.
inline constexpr std::size_t CHUNK_BUFFER_SIZE = 512;

// The longest chunk text; a longer line is cut after this many bytes.
inline constexpr std::size_t CHUNK_TEXT_MAX = CHUNK_BUFFER_SIZE - 1;

// Folds one chunk into `out` and writes a NUL after the folded bytes, so that
// `out` also reads as a C string up to the first NUL of the text.
//
// The chunk is taken by length: NUL bytes inside it are folded like any other
// byte. A chunk is at most CHUNK_TEXT_MAX bytes; only that many are folded
// from a longer span. The plain rules here define what every faster path in
// this program must produce.
void fold_chunk(std::span<const char> chunk, std::span<char, CHUNK_BUFFER_SIZE> out) noexcept;
