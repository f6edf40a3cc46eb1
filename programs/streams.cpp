#include "streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace casefold_program {

namespace {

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

// 1 MiB: what an unprivileged process may ask for by default
// (/proc/sys/fs/pipe-max-size), sixteen times the usual 64 KiB.
constexpr int WIDE_PIPE_SIZE = 1 << 20;

void widen_pipe(int fd) noexcept {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return;
    }
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < WIDE_PIPE_SIZE) {
        // Refused past the system's limit, or for a user whose pipes already
        // hold their share of memory: the pipe then stays as it was.
        [[maybe_unused]] const int widened = fcntl(fd, F_SETPIPE_SZ, WIDE_PIPE_SIZE);
    }
}

}  // namespace

void append(line_buffer& line, const char* part) noexcept {
    // The last byte is kept for the newline; once the text has reached it,
    // nothing more goes in.
    constexpr std::size_t CAPACITY = sizeof line.text - 1;
    const std::size_t room = line.length < CAPACITY ? CAPACITY - line.length : 0;
    const std::size_t part_length = std::strlen(part);
    const std::size_t taken = part_length < room ? part_length : room;
    std::memcpy(line.text + line.length, part, taken);
    line.length += taken;
}

void end_line(line_buffer& line) noexcept {
    if (line.length < sizeof line.text) {
        line.text[line.length++] = '\n';
    } else {
        line.text[sizeof line.text - 1] = '\n';
    }
}

void write_to_stderr(const line_buffer& line) noexcept {
    // Nothing more can be done if standard error fails too.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.text, line.length);
}

void report_failure(const char* what, int error) noexcept {
    line_buffer line;
    const char* const parts[] = {"casefold: ", what, ": ", std::strerror(error)};
    for (const char* part : parts) {
        append(line, part);
    }
    end_line(line);
    write_to_stderr(line);
}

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

bytes_read read_at(char* data, std::size_t size, off_t offset) noexcept {
    bytes_read taken;
    while (taken.size < size) {
        const ssize_t got =
            pread(STDIN_FILENO, data + taken.size, size - taken.size, offset + static_cast<off_t>(taken.size));
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            taken.error = errno;
            break;
        }
        taken.size += static_cast<std::size_t>(got);
    }
    return taken;
}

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

void widen_pipes() noexcept {
    widen_pipe(STDIN_FILENO);
    widen_pipe(STDOUT_FILENO);
}

}  // namespace casefold_program
