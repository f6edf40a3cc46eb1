// casefold: standard input to standard output, upper-case ASCII letters
// folded to lower case outside comment spans, quoted spans and escape pairs.
//
// The driver reads large blocks, folds each in place with the library's
// stream folder (which picks the fastest kernel this CPU runs), and writes
// it out before reading again, so that a line is passed on as soon as it
// arrives. It takes no arguments and reads no
// environment; the only thing it ever writes to standard error is one line
// naming a read or write that failed, and then it exits with status 1.
//
// Standard input and output may come with O_NONBLOCK set by whoever opened
// them. The flag belongs to the open file, which other processes share, so
// casefold leaves it as it is: when a read finds no data yet or a write finds
// the pipe full, it waits in poll() for that stream and tries again.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "casefold.h"

namespace {

// Large enough that system calls cost little next to folding, small enough
// to stay in the CPU's cache between the read, the fold and the write.
constexpr std::size_t READ_BLOCK_SIZE = std::size_t{128} * 1024;

void report_failure(const char* what, int error) noexcept {
    char line[256];
    std::size_t length = 0;
    const char* const parts[] = {"casefold: ", what, ": ", std::strerror(error), "\n"};
    for (const char* part : parts) {
        const std::size_t part_length = std::strlen(part);
        const std::size_t room = sizeof line - 1 - length;  // the newline always fits
        const std::size_t taken = part_length < room ? part_length : room;
        std::memcpy(line + length, part, taken);
        length += taken;
    }
    if (line[length - 1] != '\n') {
        line[length++] = '\n';
    }
    // Nothing more can be done if standard error fails too.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);
}

// A read or write on a non-blocking stream that could not go ahead yet.
bool would_block(int error) noexcept {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Sleeps until `fd` is ready for `events`; false, with errno set, if poll
// itself fails. A stream that poll reports broken (POLLERR, POLLHUP, POLLNVAL)
// counts as ready: the read or write that follows then returns end of input
// or the error, as it would on a blocking stream.
bool wait_until_ready(int fd, short events) noexcept {
    pollfd watched{fd, events, 0};
    for (;;) {
        if (poll(&watched, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Reads what is available, up to `size` bytes; 0 at end of input, -1 on error.
ssize_t read_some(char* data, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, data, size);
        if (got >= 0) {
            return got;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!would_block(errno) || !wait_until_ready(STDIN_FILENO, POLLIN)) {
            return -1;
        }
    }
}

// Writes all of `data`, however many calls it takes.
bool write_all(const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t put = write(STDOUT_FILENO, data, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (would_block(errno) && wait_until_ready(STDOUT_FILENO, POLLOUT)) {
                continue;
            }
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int main() {
    alignas(64) static char block[READ_BLOCK_SIZE];
    casefold_stream stream = CASEFOLD_STREAM_INIT;
    for (;;) {
        const ssize_t got = read_some(block, sizeof block);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            report_failure("read error", errno);
            return 1;
        }
        const auto size = static_cast<std::size_t>(got);
        casefold_fold(&stream, block, size);
        if (!write_all(block, size)) {
            report_failure("write error", errno);
            return 1;
        }
    }
}
