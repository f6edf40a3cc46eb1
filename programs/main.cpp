// casefold: standard input to standard output, upper-case ASCII letters
// folded to lower case outside comment spans, quoted spans and escape pairs.
//
// The driver reads large blocks, folds each in place with the library's
// stream folder (which picks the fastest kernel this CPU runs), and writes
// it out before reading again, so that a line is passed on as soon as it
// arrives. It reads no environment and no file. Its only options are
// --help and --version, which print and read nothing. Any other argument is
// refused before anything is read, with one line on standard error and
// status 2, so that a file name given by mistake cannot pass for a run that
// folded an empty input. The only other thing it ever writes to standard
// error is one line naming a read or write that failed, and then it exits
// with status 1.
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

// Lines of text put together in a fixed buffer: what does not fit is cut
// off, and a newline always ends the text, whatever came before it.
struct line_buffer {
    char text[256];
    std::size_t length = 0;
};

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

// An argument as given, but short and on one line whatever it holds: control
// bytes show as '?', and a long one is cut off with "...".
void append_argument(line_buffer& line, const char* argument) noexcept {
    constexpr std::size_t SHOWN = 60;
    char shown[SHOWN + sizeof "..."];
    std::size_t length = 0;
    for (; argument[length] != '\0' && length < SHOWN; ++length) {
        const auto byte = static_cast<unsigned char>(argument[length]);
        shown[length] = byte < 0x20 || byte == 0x7F ? '?' : argument[length];
    }
    const char* const rest = argument[length] != '\0' ? "..." : "";
    std::memcpy(shown + length, rest, std::strlen(rest) + 1);
    append(line, "'");
    append(line, shown);
    append(line, "'");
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

// The status of a run that took an argument it does not take.
constexpr int EXIT_USAGE = 2;

constexpr char USAGE[] =
    "Usage: casefold < FILE\n"
    "       casefold --help | --version\n"
    "\n"
    "Copies standard input to standard output with the ASCII letters A-Z folded\n"
    "to lower case, except in protected text, which passes byte for byte.\n"
    "Input is cut into chunks: a line, or 511 bytes of a longer one; each chunk\n"
    "is folded afresh. Inside a chunk these are protected:\n"
    "  %        a comment, from the % to the chunk's end\n"
    "  \"...\"    a quoted span, up to and including the next \" (or the chunk's end)\n"
    "  !X       an escape: the ! and the one byte after it\n"
    "Every other byte passes unchanged. No file names, no other options.\n"
    "\n"
    "Exit status: 0 all input folded and written; 1 a read or write failed\n"
    "(one line on standard error); 2 an argument it does not take (nothing read).\n"
    "\n"
    "Manual: man casefold; the C library: man 3 casefold.\n";

bool is_help(const char* argument) noexcept {
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

bool is_version(const char* argument) noexcept {
    return std::strcmp(argument, "--version") == 0;
}

// What --help and --version print; status 1 if it cannot be written.
int print(const char* text, std::size_t size) noexcept {
    if (!write_all(text, size)) {
        report_failure("write error", errno);
        return 1;
    }
    return 0;
}

int print_version() noexcept {
    line_buffer line;
    append(line, "casefold ");
    append(line, casefold_version());
    end_line(line);
    append(line, "Copyright (c) " CASEFOLD_COPYRIGHT);
    end_line(line);
    append(line, "Licence: MIT");
    end_line(line);
    return print(line.text, line.length);
}

// Refuses the arguments, naming the first that cannot be taken: an unknown
// option, a file name, or anything after the one option allowed.
int refuse(int argc, char** argv) noexcept {
    const bool first_is_known = is_help(argv[1]) || is_version(argv[1]);
    const char* const refused = first_is_known && argc > 2 ? argv[2] : argv[1];
    const bool unknown_option =
        refused[0] == '-' && refused[1] != '\0' && !is_help(refused) && !is_version(refused);
    line_buffer line;
    append(line, unknown_option ? "casefold: unknown option " : "casefold: unexpected argument ");
    append_argument(line, refused);
    append(line, "; usage: casefold < FILE (see casefold --help)");
    end_line(line);
    write_to_stderr(line);
    return EXIT_USAGE;
}

int fold_standard_input() noexcept {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) {
        return fold_standard_input();
    }
    if (argc == 2 && is_help(argv[1])) {
        return print(USAGE, sizeof USAGE - 1);
    }
    if (argc == 2 && is_version(argv[1])) {
        return print_version();
    }
    return refuse(argc, argv);
}
