// Standard input and output as the program uses them: reads and writes that
// wait out non-blocking streams and interrupted calls, the one-line
// diagnostics, and room in the pipes around the program.
#ifndef CASEFOLD_PROGRAM_STREAMS_HPP
#define CASEFOLD_PROGRAM_STREAMS_HPP

#include <sys/types.h>

#include <cstddef>

namespace casefold_program {

// Lines of text put together in a fixed buffer: what does not fit is cut
// off, and a newline always ends the text, whatever came before it.
struct line_buffer {
    char text[256];
    std::size_t length = 0;
};

void append(line_buffer& line, const char* part) noexcept;
void end_line(line_buffer& line) noexcept;
void write_to_stderr(const line_buffer& line) noexcept;

// "casefold: WHAT: the error's text" on standard error.
void report_failure(const char* what, int error) noexcept;

// Reads what standard input has, up to `size` bytes; 0 at end of input,
// -1 with errno set on error.
ssize_t read_some(char* data, std::size_t size) noexcept;

// What read_at took: `size` bytes, then end of input or a read that failed
// with `error` (0 if none did).
struct bytes_read {
    std::size_t size = 0;
    int error = 0;
};

// Reads standard input at `offset` without moving its file offset, until
// `size` bytes have come, a read gives none or a read fails.
bytes_read read_at(char* data, std::size_t size, off_t offset) noexcept;

// Writes all of `data` to standard output, however many calls it takes;
// false with errno set if a write fails.
bool write_all(const char* data, std::size_t size) noexcept;

// Asks for a larger buffer in each of standard input and output that is a
// pipe, so that the processes on either side make fewer, larger calls. A
// pipe already as large, or a refusal, leaves it as it is.
void widen_pipes() noexcept;

}  // namespace casefold_program

#endif
