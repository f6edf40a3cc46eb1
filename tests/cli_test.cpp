// The real program through real pipes: what only the process shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "casefold.h"
#include "chunk_model.hpp"
#include "random_text.hpp"

namespace {

using namespace std::string_literals;

// How the child's standard streams are set up.
struct launch {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    const char* stdin_path = nullptr;   // open this instead of a pipe
    int stdin_fd = -1;                  // or this open file, which the test keeps
    const char* stdout_path = nullptr;  // open this instead of a pipe
    bool close_stdout = false;
    bool ignore_sigpipe = false;
    bool hang_up_stdout = false;  // close the reading end before any output
    // O_NONBLOCK on the open pipe the child gets, as an event loop may leave it.
    bool nonblocking_stdin = false;
    bool nonblocking_stdout = false;
    // The test side writes the input, or reads the output, in pieces with a
    // pause after each, so that the child finds its input pipe empty or its
    // output pipe full again and again (see slow_feed_piece).
    bool slow_writer = false;
    bool slow_reader = false;
};

struct outcome {
    std::string out;
    std::string err;
    int status = 0;
    // The status flags of the child's stdin and stdout pipes once it has
    // exited (-1 when not watched).
    int stdin_flags = -1;
    int stdout_flags = -1;

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

class pipe_pair {
public:
    pipe_pair() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << errno;
        }
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    pipe_pair(const pipe_pair&) = delete;
    pipe_pair& operator=(const pipe_pair&) = delete;

    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

// The parent must not die when a child stops reading its input.
const bool parent_ignores_sigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Starts casefold; only async-signal-safe calls happen between fork and exec.
pid_t spawn(const launch& how, pipe_pair& in, pipe_pair& out, pipe_pair& err) {
    std::vector<std::string> argument_strings{CASEFOLD_BINARY};
    argument_strings.insert(argument_strings.end(), how.arguments.begin(), how.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argument_strings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment_strings = how.environment;
    std::vector<char*> envp;
    for (std::string& variable : environment_strings) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const int in_fd = how.stdin_fd >= 0 ? how.stdin_fd
                      : how.stdin_path  ? open(how.stdin_path, O_RDONLY | O_CLOEXEC)
                                        : in.read_end();
    const int out_fd = how.stdout_path ? open(how.stdout_path, O_WRONLY | O_CLOEXEC) : out.write_end();
    if (in_fd < 0 || out_fd < 0) {
        ADD_FAILURE() << "cannot open the redirections";
        return -1;
    }
    // The flag lives on the open pipe, so setting it here reaches the child.
    if ((how.nonblocking_stdin && fcntl(in_fd, F_SETFL, O_NONBLOCK) != 0) ||
        (how.nonblocking_stdout && fcntl(out_fd, F_SETFL, O_NONBLOCK) != 0)) {
        ADD_FAILURE() << "cannot set O_NONBLOCK: " << errno;
        return -1;
    }

    const pid_t child = fork();
    if (child == 0) {
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err.write_end(), STDERR_FILENO);
        if (how.close_stdout) {
            close(STDOUT_FILENO);
        }
        signal(SIGPIPE, how.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (how.stdin_path) {
        close(in_fd);
    }
    if (how.stdout_path) {
        close(out_fd);
    }
    in.close_read();
    out.close_write();
    err.close_write();
    return child;
}

void pause_briefly() {
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
}

// A slow writer sends mostly small pieces, which the child reads at once and
// then finds its input empty, and now and then a burst of several pipefuls,
// which a slow reader cannot drain before the child's output pipe is full.
std::size_t slow_feed_piece(std::size_t pieces_sent) {
    return pieces_sent % 64 >= 60 ? std::size_t{64} * 1024 : 512;
}
constexpr std::size_t SLOW_DRAIN_PIECE = 4096;

// Runs casefold on `input`, feeding it and draining its output at once, so
// that neither side ever waits on a full pipe.
outcome run(std::string_view input, const launch& how = {}) {
    pipe_pair in, out, err;
    outcome result;
    // Copies of the child's ends of its stdin and stdout pipes, to read their
    // flags once it has exited. Holding a reading end changes nothing the child
    // sees; the copy of the writing end is closed before the output is drained
    // to its end.
    int watched_stdin = -1;
    int watched_stdout = -1;
    if (how.nonblocking_stdin || how.nonblocking_stdout) {
        watched_stdin = fcntl(in.read_end(), F_DUPFD_CLOEXEC, 0);
        watched_stdout = fcntl(out.write_end(), F_DUPFD_CLOEXEC, 0);
    }
    const pid_t child = spawn(how, in, out, err);
    if (child < 0) {
        close(watched_stdin);
        close(watched_stdout);
        return result;
    }
    std::size_t pieces_sent = 0;
    if (how.hang_up_stdout) {
        out.close_read();
    }
    fcntl(in.write_end(), F_SETFL, O_NONBLOCK);
    if (input.empty()) {
        in.close_write();
    }
    std::size_t sent = 0;
    for (;;) {
        pollfd watched[3] = {{in.write_end(), POLLOUT, 0}, {out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
        if (watched[0].fd < 0 && watched[1].fd < 0 && watched[2].fd < 0) {
            break;
        }
        if (poll(watched, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ADD_FAILURE() << "poll: " << errno;
            break;
        }
        bool paced = false;
        if (watched[0].revents != 0) {
            const std::size_t piece = how.slow_writer ? slow_feed_piece(pieces_sent++) : input.size();
            const ssize_t put = write(in.write_end(), input.data() + sent, std::min(piece, input.size() - sent));
            if (put > 0) {
                sent += static_cast<std::size_t>(put);
            }
            if (sent == input.size() || (put < 0 && errno != EAGAIN)) {
                in.close_write();  // done, or the child has stopped reading
            }
            paced = how.slow_writer;
        }
        char buffer[65536];
        if (watched[1].revents != 0) {
            const ssize_t got = read(out.read_end(), buffer, how.slow_reader ? SLOW_DRAIN_PIECE : sizeof buffer);
            got > 0 ? void(result.out.append(buffer, static_cast<std::size_t>(got))) : out.close_read();
            paced = paced || how.slow_reader;
        }
        if (watched[2].revents != 0) {
            const ssize_t got = read(err.read_end(), buffer, sizeof buffer);
            got > 0 ? void(result.err.append(buffer, static_cast<std::size_t>(got))) : err.close_read();
            if (got <= 0 && watched_stdout >= 0) {
                // The child has exited: its stderr is closed.
                result.stdin_flags = fcntl(watched_stdin, F_GETFL);
                result.stdout_flags = fcntl(watched_stdout, F_GETFL);
                close(watched_stdin);
                close(watched_stdout);
                watched_stdout = -1;
            }
        }
        if (paced) {
            pause_briefly();
        }
    }
    waitpid(child, &result.status, 0);
    return result;
}

std::string join(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (const std::string_view part : parts) {
        joined.append(part);
    }
    return joined;
}

void expect_clean_fold(std::string_view input, const launch& how = {}) {
    const outcome result = run(input, how);
    EXPECT_TRUE(result.out == fold_by_chunks(input)) << "output differs from chunk-by-chunk folding";
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
}

TEST(Cli, FoldsAWholeStream) {
    const outcome result = run("Hello World\nX = A % Comment HERE !A\n\"KEEP\" DROP\n");
    EXPECT_EQ(result.out, "hello world\nx = a % Comment HERE !A\n\"KEEP\" drop\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0));
}

TEST(Cli, EmptyInputGivesNothing) {
    const outcome result = run("");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0));
}

TEST(Cli, LastLineWithoutNewline) {
    EXPECT_EQ(run("ONE\nTWO").out, "one\ntwo");
}

TEST(Cli, ProtectionEndsAtTheChunkCut) {
    struct cut_case {
        const char* what;
        std::string input;
        std::string expected;
    };
    const std::string a510(510, 'a');
    const std::string q509(509, 'Q');
    const std::string q510(510, 'Q');
    const cut_case cases[] = {
        {"comment filling a whole chunk", join({"%", q510, "ABC\n"}), join({"%", q510, "abc\n"})},
        {"escape cut off by the chunk's end", join({a510, "!BC\n"}), join({a510, "!bc\n"})},
        {"quote cut off by the chunk's end", join({a510, "\"BC\"D\n"}), join({a510, "\"bc\"D\n"})},
        {"a 511-byte line and its newline", join({std::string(511, 'Z'), "\n"}), join({std::string(511, 'z'), "\n"})},
        {"a 510-byte line is one chunk", join({"%", q509, "\nAB"}), join({"%", q509, "\nab"})},
        {"600-byte line: the second chunk starts afresh", join({"\"", std::string(599, 'Q'), "\n"}),
         join({"\"", q510, std::string(89, 'q'), "\n"})},
    };
    for (const cut_case& row : cases) {
        SCOPED_TRACE(row.what);
        const outcome result = run(row.input);
        EXPECT_TRUE(result.out == row.expected);
        EXPECT_TRUE(result.exited_with(0));
    }
}

TEST(Cli, LinesAroundTheChunkLimit) {
    for (const std::size_t length : {509UL, 510UL, 511UL, 512UL, 513UL, 600UL, 1021UL, 1022UL, 1023UL, 1024UL, 4000UL}) {
        for (const char mark : {'%', '!', '"'}) {
            std::string line(length, 'W');
            line[length > 520 ? 505 : length / 2] = mark;
            SCOPED_TRACE(std::to_string(length) + " bytes, mark " + mark);
            expect_clean_fold(join({line, "\n", line, "\n", line}));
        }
    }
}

TEST(Cli, LargeRandomStream) {
    random_text random(2024);
    expect_clean_fold(random.text(5'000'000));
}

// Folding never looks across a newline, so input cut at newlines and folded
// by separate runs gives the bytes of one run over the whole.
TEST(Cli, PartsSplitAtNewlinesFoldLikeTheWhole) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        random_text random(seed);
        const std::string input = random.text(random.pick(1, 300'000));
        const outcome whole = run(input);
        ASSERT_TRUE(whole.exited_with(0));

        std::string parts_folded;
        std::size_t from = 0;
        while (from < input.size()) {
            // Cut after a newline some way ahead, or take the rest.
            const std::size_t newline = input.find('\n', from + random.pick(0, 60'000));
            const std::size_t to = newline == std::string::npos ? input.size() : newline + 1;
            const outcome part = run(std::string_view(input).substr(from, to - from));
            ASSERT_TRUE(part.exited_with(0));
            parts_folded += part.out;
            from = to;
        }
        EXPECT_TRUE(parts_folded == whole.out) << "seed " << seed;
    }
}

TEST(Cli, NulBytesKeepTheirPlace) {
    const std::string input = "AB\0XY\nEF\n"s;
    const outcome result = run(input);
    EXPECT_EQ(result.out, "ab\0xy\nef\n"s);
    EXPECT_TRUE(result.exited_with(0));
}

TEST(Cli, LocaleChangesNothing) {
    // In a Turkish or Latin-1 locale the high bytes below would be letters.
    const std::string input = "I \xC4\xB0 \xC9 DONE\n";
    launch how;
    how.environment = {"LC_ALL=tr_TR.UTF-8", "LANG=de_DE.ISO-8859-1", "POSIXLY_CORRECT=1"};
    const outcome result = run(input, how);
    EXPECT_EQ(result.out, "i \xC4\xB0 \xC9 done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0));
}

// A file as standard input, which the test keeps open: its offset, shared
// with the child, shows how much of it the child read.
class input_file {
public:
    explicit input_file(std::string_view contents) {
        char name[] = "/tmp/casefold-cli-test-XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0) {
            ADD_FAILURE() << "mkstemp: " << errno;
            return;
        }
        unlink(name);
        if (write(fd_, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()) ||
            lseek(fd_, 0, SEEK_SET) != 0) {
            ADD_FAILURE() << "cannot write the input file: " << errno;
        }
    }
    ~input_file() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    int fd() const { return fd_; }
    off_t bytes_read() const { return lseek(fd_, 0, SEEK_CUR); }

private:
    int fd_ = -1;
};

std::size_t count_of(std::string_view text, char byte) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), byte));
}

// The only arguments taken are --help (or -h) and --version, alone; they read
// nothing. Anything else is refused before a byte is read, with one line on
// stderr, nothing on stdout and status 2, so that `casefold notes.tex` in a
// script cannot pass for a run that folded an empty file.
TEST(Cli, ArgumentsOtherThanHelpAndVersionAreRefusedUnread) {
    struct argument_case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> out_has;  // none: nothing on stdout
        std::vector<std::string> err_has;  // none: nothing on stderr; else one line holding each
    };
    const std::string input = "UNREAD \"INPUT\"\n";
    const std::string version_line = "casefold "s + casefold_version() + "\n";
    const std::string usage = "; usage: casefold < FILE (see casefold --help)\n";
    const std::vector<std::string> help = {"Usage: casefold < FILE\n", "--help | --version", "Exit status: 0 ",
                                           " 2 an argument", "man casefold"};
    const argument_case cases[] = {
        {{"notes.tex"}, 2, {}, {"casefold: unexpected argument 'notes.tex'" + usage}},
        {{"-x"}, 2, {}, {"casefold: unknown option '-x'" + usage}},
        {{"--verbose"}, 2, {}, {"casefold: unknown option '--verbose'" + usage}},
        {{"a", "b"}, 2, {}, {"casefold: unexpected argument 'a'" + usage}},
        {{"-"}, 2, {}, {"casefold: unexpected argument '-'" + usage}},
        {{""}, 2, {}, {"casefold: unexpected argument ''" + usage}},
        {{"--help", "notes.tex"}, 2, {}, {"casefold: unexpected argument 'notes.tex'" + usage}},
        {{"--version", "--help"}, 2, {}, {"casefold: unexpected argument '--help'" + usage}},
        {{"--help", "-u"}, 2, {}, {"casefold: unknown option '-u'" + usage}},
        // Shown on one line, whatever bytes the argument holds.
        {{"TWO\nLINES\x1B"}, 2, {}, {"casefold: unexpected argument 'TWO?LINES?'" + usage}},
        {{std::string(100, 'L')}, 2, {}, {join({"'", std::string(60, 'L'), "...'", usage})}},
        {{"--help"}, 0, help, {}},
        {{"-h"}, 0, help, {}},
        {{"--version"}, 0, {version_line, "\nLicence: MIT\n"}, {}},
    };
    for (const argument_case& row : cases) {
        std::string trace = "casefold";
        for (const std::string& argument : row.arguments) {
            trace += " '" + argument + "'";
        }
        SCOPED_TRACE(trace);
        const input_file stdin_file(input);
        launch how;
        how.arguments = row.arguments;
        how.stdin_fd = stdin_file.fd();
        const outcome result = run("", how);
        EXPECT_TRUE(result.exited_with(row.status)) << "status " << result.status;
        EXPECT_EQ(stdin_file.bytes_read(), 0) << "standard input was read";
        if (row.out_has.empty()) {
            EXPECT_EQ(result.out, "");
        }
        for (const std::string& part : row.out_has) {
            EXPECT_NE(result.out.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << result.out;
        }
        if (row.err_has.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(count_of(result.err, '\n'), 1U) << result.err;
            EXPECT_EQ(result.err.back(), '\n');
        }
        for (const std::string& part : row.err_has) {
            EXPECT_NE(result.err.find(part), std::string::npos) << "no \"" << part << "\" in: " << result.err;
        }
    }
    // With no arguments the same file is read to its end and folded.
    const input_file stdin_file(input);
    launch how;
    how.stdin_fd = stdin_file.fd();
    const outcome result = run("", how);
    EXPECT_EQ(result.out, "unread \"INPUT\"\n");
    EXPECT_EQ(stdin_file.bytes_read(), static_cast<off_t>(input.size()));
    EXPECT_TRUE(result.exited_with(0));
}

TEST(Cli, FailedReadOrWriteIsReportedWithStatusOne) {
    struct failure_case {
        const char* what;
        launch how;
        std::string input;
        std::string diagnostic;
    };
    launch full_disk;
    full_disk.stdout_path = "/dev/full";
    launch closed_stdout;
    closed_stdout.close_stdout = true;
    launch directory_stdin;
    directory_stdin.stdin_path = "/";
    launch gone_reader_sigpipe_ignored;
    gone_reader_sigpipe_ignored.hang_up_stdout = true;
    gone_reader_sigpipe_ignored.ignore_sigpipe = true;
    launch help_to_full_disk = full_disk;
    help_to_full_disk.arguments = {"--help"};
    launch version_to_closed_stdout = closed_stdout;
    version_to_closed_stdout.arguments = {"--version"};
    const failure_case cases[] = {
        {"full disk", full_disk, "SOME TEXT\n", "casefold: write error: No space left on device\n"},
        {"--help to a full disk", help_to_full_disk, "", "casefold: write error: No space left on device\n"},
        {"--version to a closed stdout", version_to_closed_stdout, "", "casefold: write error: Bad file descriptor\n"},
        {"closed stdout", closed_stdout, "SOME TEXT\n", "casefold: write error: Bad file descriptor\n"},
        {"directory as stdin", directory_stdin, "", "casefold: read error: Is a directory\n"},
        {"gone reader, SIGPIPE ignored", gone_reader_sigpipe_ignored, std::string(1'000'000, 'X'),
         "casefold: write error: Broken pipe\n"},
    };
    for (const failure_case& row : cases) {
        SCOPED_TRACE(row.what);
        const outcome result = run(row.input, row.how);
        EXPECT_EQ(result.err, row.diagnostic);
        EXPECT_TRUE(result.exited_with(1)) << "status " << result.status;
    }
}

TEST(Cli, GoneReaderEndsTheRunLikeAnyFilter) {
    launch how;
    how.hang_up_stdout = true;
    const outcome result = run(std::string(1'000'000, 'X'), how);
    EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGPIPE) << "status " << result.status;
    EXPECT_EQ(result.err, "");
}

// A parent may hand casefold pipes with O_NONBLOCK set, as event loops do. A
// read that finds no data yet or a write that finds the pipe full must wait,
// not fail; and the flag, which other processes share, must stay as it was.
TEST(Cli, NonBlockingStreamsLoseNothing) {
    struct nonblocking_case {
        const char* what;
        bool stdin_nonblocking;  // and a slow writer
        bool stdout_nonblocking;  // and a slow reader
        std::size_t size;
    };
    const nonblocking_case cases[] = {
        {"non-blocking stdout, slow reader", false, true, 1'000'000},
        {"non-blocking stdin, slow writer", true, false, 400'000},
        {"both at once", true, true, 700'000},
    };
    random_text random(909);
    for (const nonblocking_case& row : cases) {
        SCOPED_TRACE(row.what);
        launch how;
        how.nonblocking_stdin = how.slow_writer = row.stdin_nonblocking;
        how.nonblocking_stdout = how.slow_reader = row.stdout_nonblocking;
        const std::string input = random.text(row.size);
        const outcome result = run(input, how);
        EXPECT_TRUE(result.out == fold_by_chunks(input))
            << result.out.size() << " bytes out of " << input.size() << ", or not folded alike";
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
        ASSERT_GE(result.stdin_flags, 0);
        ASSERT_GE(result.stdout_flags, 0);
        EXPECT_EQ((result.stdin_flags & O_NONBLOCK) != 0, row.stdin_nonblocking) << "stdin flags changed";
        EXPECT_EQ((result.stdout_flags & O_NONBLOCK) != 0, row.stdout_nonblocking) << "stdout flags changed";
    }
}

// Reads until `wanted` bytes have arrived or ten seconds have passed.
std::string read_within(int fd, std::size_t wanted) {
    std::string got;
    while (got.size() < wanted) {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, 10'000) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// With non-blocking streams the child waits for each line in poll(), and the
// end of input arrives there as a hang-up.
TEST(Cli, PassesEachLineOnWhileInputStaysOpen) {
    launch nonblocking;
    nonblocking.nonblocking_stdin = nonblocking.nonblocking_stdout = true;
    for (const launch& how : {launch{}, nonblocking}) {
        SCOPED_TRACE(how.nonblocking_stdin ? "non-blocking streams" : "blocking streams");
        pipe_pair in, out, err;
        const pid_t child = spawn(how, in, out, err);
        ASSERT_GT(child, 0);
        for (const std::string_view line : {"FIRST LINE\n", "SECOND \"LINE\"\n"}) {
            ASSERT_EQ(write(in.write_end(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
            EXPECT_EQ(read_within(out.read_end(), line.size()), fold_by_chunks(line));
        }
        in.close_write();
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(read_within(err.read_end(), 1), "");
    }
}

}  // namespace
