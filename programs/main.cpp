// casefold: standard input to standard output, upper-case ASCII letters
// folded to lower case outside comment spans, quoted spans and escape pairs.
//
// The driver reads large blocks, folds each in place with the library's
// stream folder (which picks the fastest kernel this CPU runs), and writes
// it out in order. From a pipe, a terminal or a socket it reads, folds and
// writes one block after another, so that a line is passed on as soon as it
// arrives. A regular file it folds on up to four threads that take turns
// (file_relay.hpp), each reading its own block while another writes, where
// its affinity mask lets the process run on more than one core and the
// output is no pipe or socket; `taskset -c N casefold` keeps it to one.
// It reads nothing but standard input, no file and no environment variable.
// Its only options are --help and --version, which print and read nothing. Any other
// argument is refused before anything is read, with one line on standard
// error and status 2, so that a file name given by mistake cannot pass for a
// run that folded an empty input. The only other thing it ever writes to
// standard error is one line naming a read or write that failed, and then it
// exits with status 1.
//
// Standard input and output may come with O_NONBLOCK set by whoever opened
// them. The flag belongs to the open file, which other processes share, so
// casefold leaves it as it is: when a read finds no data yet or a write finds
// the pipe full, it waits in poll() for that stream and tries again.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "casefold.h"
#include "file_relay.hpp"
#include "streams.hpp"

namespace {

using namespace casefold_program;

// Large enough that system calls cost little next to folding, small enough
// to stay in the CPU's cache between the read, the fold and the write.
constexpr std::size_t READ_BLOCK_SIZE = std::size_t{128} * 1024;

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

// Reads, folds and writes one block after another.
int fold_in_one_loop() noexcept {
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

// How many threads to fold a file with: one per core this process may run
// on, up to MOST_THREADS. The affinity mask is what the person who started
// it chose (taskset, a container's cpuset), so one core means one thread.
unsigned threads_to_use() noexcept {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // A mask too large for cpu_set_t means more cores than it counts.
    unsigned threads = MOST_THREADS;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        threads = static_cast<unsigned>(CPU_COUNT(&cores));
    }
    return threads < MOST_THREADS ? threads : MOST_THREADS;
}

// Whether threads taking turns are worth starting: for standard input a
// regular file with more than one block left to read from where it stands
// (a smaller one is not worth a second thread), and for standard output no
// pipe or socket, whose reader then sets the pace, as fast with one thread.
bool worth_threads() noexcept {
    struct stat input {};
    struct stat output {};
    if (fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode) || fstat(STDOUT_FILENO, &output) != 0 ||
        S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)) {
        return false;
    }
    const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    return at >= 0 && input.st_size - at > static_cast<off_t>(FILE_BLOCK_SIZE);
}

int fold_standard_input() noexcept {
    widen_pipes();
    const unsigned threads = worth_threads() ? threads_to_use() : 1;
    if (threads > 1) {
        const int status = fold_file_in_turns(threads);
        if (status != RELAY_NOT_STARTED) {
            return status;
        }
    }
    return fold_in_one_loop();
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
