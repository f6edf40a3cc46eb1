// The program on a regular file, which it reads in blocks that several
// threads take turns at: the bytes out are those of folding the file in one
// stream, whatever falls at a block's edge, however many threads, and a
// failure half way leaves the output as one thread would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_model.hpp"
#include "program_run.hpp"
#include "random_text.hpp"
#ifdef CASEFOLD_READ_FAULT_SHIM
#include "read_fault.hpp"
#endif

namespace {

// The program reads a regular file in blocks of this size, one block per
// thread at a time.
constexpr std::size_t BLOCK = std::size_t{1} << 20;

// Each run as the program is started by default, and held by its affinity
// mask to a number of cores, which is how many threads it starts (1: the one
// loop that reads pipes too). A machine with fewer cores runs fewer.
const std::vector<unsigned> THREAD_SETTINGS = {0, 1, 2, 3, 4};

std::string setting_name(unsigned cores) {
    return cores == 0 ? "threads as the cores allow" : "an affinity mask of " + std::to_string(cores) + " cores";
}

// A file for the program's output, which the test keeps open and reads back.
class output_file {
public:
    output_file() {
        char name[] = "/tmp/casefold-program-test-XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0) {
            ADD_FAILURE() << "mkstemp: " << errno;
            return;
        }
        unlink(name);
    }
    ~output_file() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    int fd() const { return fd_; }
    void empty() const {
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
            ADD_FAILURE() << "cannot empty the output file: " << errno;
        }
    }
    std::string contents() const {
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    int fd_ = -1;
};

// Runs the program on `file` from its start (or from `from`) into a file
// (a pipe takes one thread: its reader sets the pace), held to `cores`
// cores unless that is 0.
outcome run_on_file(const input_file& file, unsigned cores, std::vector<std::string> environment = {},
                    off_t from = 0) {
    const output_file output;
    launch how;
    how.stdin_fd = file.fd();
    how.stdout_fd = output.fd();
    how.environment = std::move(environment);
    how.cores = cores;
    if (lseek(file.fd(), from, SEEK_SET) != from) {
        ADD_FAILURE() << "lseek: " << errno;
    }
    outcome result = run("", how);
    result.out = output.contents();
    return result;
}

// Lines of ordinary mixed-case text up to `size` bytes, the last one
// stretched or cut so that the text ends with a newline exactly there.
void fill_to(std::string& text, std::size_t size) {
    static constexpr std::string_view LINE = "Plain Text With Capitals, no marks at all\n";
    while (text.size() + LINE.size() + 1 < size) {
        text += LINE;
    }
    if (text.size() < size) {
        text.append(size - text.size() - 1, 'W');
        text += '\n';
    }
}

// Every way a block's edge can cut what the rules look at: the snippet is
// placed at each of the first four edges (where each of four threads hands
// on to the next, the last back to the first) so that the byte `cut` of it
// is the first of the next block, or one or two bytes after it.
TEST(ProgramThreads, BlockEdgesCutNothing) {
    struct edge_case {
        const char* what;
        std::string snippet;
        std::size_t cut;
    };
    // Built by appending: g++ 12 for AArch64 sees a false overlap in
    // "literal" + std::string (-Wrestrict).
    std::string long_quote(1, '"');
    long_quote.append(1200, 'Q').push_back('\n');
    const edge_case cases[] = {
        {"a quoted span", "\"QUOTED TEXT\" FOLDED AFTER\n", 1},
        {"a quote closed across the edge", "\"QUOTED TEXT\" FOLDED AFTER\n", 12},
        {"a comment", "% COMMENT TEXT\nFOLDED NEXT LINE\n", 1},
        {"a comment's newline", "% COMMENT TEXT\nFOLDED NEXT LINE\n", 14},
        {"an escape pair", "!ESCAPED\n", 1},
        {"a line's first chunk, its second starting afresh", long_quote, 511},
        {"a line's second chunk and third", long_quote, 1022},
        {"a newline", "LINE ENDS\nNEXT LINE\n", 10},
    };
    for (const edge_case& row : cases) {
        for (const std::size_t shift : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
            std::string input;
            for (std::size_t edge = 1; edge <= 4; ++edge) {
                fill_to(input, edge * BLOCK + shift - row.cut);
                input += row.snippet;
            }
            fill_to(input, input.size() + 1000);
            input += "LAST LINE WITHOUT A NEWLINE";
            const std::string expected = fold_by_chunks(input);
            const input_file file(input);
            for (const unsigned threads : THREAD_SETTINGS) {
                SCOPED_TRACE(std::string(row.what) + " at each block's edge, shifted by " + std::to_string(shift) +
                             ", " + setting_name(threads));
                const outcome result = run_on_file(file, threads);
                EXPECT_TRUE(result.out == expected) << "output differs from chunk-by-chunk folding";
                EXPECT_EQ(result.err, "");
                EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
            }
        }
    }
}

// Files of every size around a whole number of blocks, of random text: the
// last block full, short by one or longer by one; and the end reached by
// each thread in turn.
TEST(ProgramThreads, FilesAroundWholeBlocks) {
    random_text random(32);
    const std::string text = random.text(5 * BLOCK + 2);
    for (std::size_t blocks = 1; blocks <= 5; ++blocks) {
        for (const std::size_t size : {blocks * BLOCK - 1, blocks * BLOCK, blocks * BLOCK + 1}) {
            const std::string_view input = std::string_view(text).substr(0, size);
            const std::string expected = fold_by_chunks(input);
            const input_file file(input);
            for (const unsigned threads : {0U, 2U, 3U}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + setting_name(threads));
                const outcome result = run_on_file(file, threads);
                EXPECT_TRUE(result.out == expected) << result.out.size() << " bytes out";
                EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
                EXPECT_EQ(file.bytes_read(), static_cast<off_t>(size)) << "offset not left at the end";
            }
        }
    }
}

// Standard input may stand anywhere in the file when the program starts (the
// rest of it is folded, from a fresh stream), and is left at the end, as a
// program reading in order leaves it for whoever shares the open file.
TEST(ProgramThreads, StartsWhereTheOffsetStandsAndLeavesItAtTheEnd) {
    random_text random(7);
    const std::string input = random.text(3 * BLOCK + 12'345);
    const input_file file(input);
    for (const off_t from : {off_t{1}, off_t{777}, static_cast<off_t>(BLOCK) + 3}) {
        for (const unsigned threads : THREAD_SETTINGS) {
            SCOPED_TRACE("from byte " + std::to_string(from) + ", " + setting_name(threads));
            const outcome result = run_on_file(file, threads, {}, from);
            EXPECT_TRUE(result.out == fold_by_chunks(std::string_view(input).substr(static_cast<std::size_t>(from))));
            EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
            EXPECT_EQ(file.bytes_read(), static_cast<off_t>(input.size()));
        }
    }
}

// Waits at most `seconds` for the child to end; kills it after that.
int wait_bounded(pid_t child, int seconds) {
    int status = 0;
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return status;
        }
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    ADD_FAILURE() << "the program did not end within " << seconds << " s";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return status;
}

// The reader of the output pipe goes away half way: the program ends on
// SIGPIPE, or, with SIGPIPE ignored, reports the failed write, and what it
// wrote before is the folded input's start.
TEST(ProgramThreads, OutputClosedHalfWay) {
    random_text random(5);
    const std::string input = random.text(24 * BLOCK);
    const std::string expected = fold_by_chunks(input);
    const input_file file(input);
    for (const bool ignore_sigpipe : {false, true}) {
        for (const unsigned threads : THREAD_SETTINGS) {
            SCOPED_TRACE(std::string(ignore_sigpipe ? "SIGPIPE ignored, " : "") + setting_name(threads));
            launch how;
            how.stdin_fd = file.fd();
            how.ignore_sigpipe = ignore_sigpipe;
            how.cores = threads;
            ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
            pipe_pair in, out, err;
            const pid_t child = spawn(how, in, out, err);
            ASSERT_GT(child, 0);
            const std::string got = read_within(out.read_end(), 3 * BLOCK + 5);
            out.close_read();
            const int status = wait_bounded(child, 60);
            EXPECT_GE(got.size(), 3 * BLOCK + 5);
            EXPECT_TRUE(std::string_view(expected).substr(0, got.size()) == got) << "not the folded input's start";
            const std::string diagnostic = read_within(err.read_end(), 1000);
            if (ignore_sigpipe) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
                EXPECT_EQ(diagnostic, "casefold: write error: Broken pipe\n");
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
                EXPECT_EQ(diagnostic, "");
            }
        }
    }
}

TEST(ProgramThreads, FullDiskIsReportedOnce) {
    random_text random(6);
    const input_file file(random.text(5 * BLOCK));
    for (const unsigned threads : THREAD_SETTINGS) {
        SCOPED_TRACE(setting_name(threads));
        launch how;
        how.stdin_fd = file.fd();
        how.stdout_path = "/dev/full";
        how.cores = threads;
        ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
        const outcome result = run("", how);
        EXPECT_EQ(result.err, "casefold: write error: No space left on device\n");
        EXPECT_TRUE(result.exited_with(1)) << "status " << result.status;
    }
}

// The pipes around the program are given 1 MiB where the system allows
// that much; a pipe already larger is left so.
TEST(ProgramThreads, PipesAreWidened) {
    long most = 0;
    if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(limit, "%ld", &most) != 1) {
            most = 0;
        }
        std::fclose(limit);
    }
    const long expected = geteuid() == 0 || most >= static_cast<long>(BLOCK) ? static_cast<long>(BLOCK) : 65536;
    for (const int before : {65536, 2 * static_cast<int>(BLOCK)}) {
        SCOPED_TRACE("pipes of " + std::to_string(before) + " bytes");
        pipe_pair in, out, err;
        if (fcntl(in.write_end(), F_SETPIPE_SZ, before) < 0 || fcntl(out.write_end(), F_SETPIPE_SZ, before) < 0) {
            continue;  // this user may not have pipes this large
        }
        const pid_t child = spawn(launch{}, in, out, err);
        ASSERT_GT(child, 0);
        // Once the first line is out, the program has set its pipes up.
        ASSERT_EQ(write(in.write_end(), "ABC\n", 4), 4);
        EXPECT_EQ(read_within(out.read_end(), 4), "abc\n");
        const long wanted = before > expected ? before : expected;
        EXPECT_EQ(fcntl(out.read_end(), F_GETPIPE_SZ), wanted) << "standard output's pipe";
        EXPECT_EQ(fcntl(in.write_end(), F_GETPIPE_SZ), wanted) << "standard input's pipe";
        in.close_write();
        const int status = wait_bounded(child, 30);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr int SANITIZER_THREADS = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int SANITIZER_THREADS = 1;
#else
constexpr int SANITIZER_THREADS = 0;
#endif
#else
constexpr int SANITIZER_THREADS = 0;
#endif

// The number on the "Threads:" line of /proc/PID/status; 0 if none.
int threads_of(pid_t child) {
    FILE* status = std::fopen(("/proc/" + std::to_string(child) + "/status").c_str(), "r");
    if (status == nullptr) {
        return 0;
    }
    int threads = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) {
            break;
        }
    }
    std::fclose(status);
    return threads;
}

// As many threads as the cores its affinity mask holds, up to four; one
// where the mask has one core. Seen while the
// program waits to write to a terminal nobody reads, after it has started
// every thread it starts.
TEST(ProgramThreads, ThreadsFollowTheAffinityMask) {
    cpu_set_t cores;
    ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
    const int here = CPU_COUNT(&cores) < 4 ? CPU_COUNT(&cores) : 4;
    struct threads_case {
        const char* what;
        unsigned cores;
        int threads;
    };
    const threads_case cases[] = {
        {"one core", 1, 1},
        {"as the cores allow", 0, here},
        {"two cores", 2, here < 2 ? here : 2},
        {"three cores", 3, here < 3 ? here : 3},
    };
    random_text random(12);
    const input_file file(random.text(8 * BLOCK));
    int others = -1;  // threads in the process that are not the program's
    for (const threads_case& row : cases) {
        SCOPED_TRACE(row.what);
        // A chroot with /dev bound but not /dev/pts has no terminal to give.
        const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* const name =
            terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0 ? ptsname(terminal) : nullptr;
        const int screen = name != nullptr ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
        if (screen < 0) {
            const int error = errno;
            if (terminal >= 0) {
                close(terminal);
            }
            GTEST_SKIP() << "no pseudo-terminal to write to: " << std::strerror(error);
        }
        launch how;
        how.stdin_fd = file.fd();
        how.stdout_fd = screen;
        how.cores = row.cores;
        ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
        pipe_pair in, out, err;
        const pid_t child = spawn(how, in, out, err);
        close(screen);
        ASSERT_GT(child, 0);
        // Its first write has come; the terminal's buffer fills and it waits.
        EXPECT_FALSE(read_within(terminal, 1).empty());
        // Counted beside the first row, one thread: an emulator running the
        // program may have threads of its own. ThreadSanitizer's run-time
        // library starts one once the program starts its first.
        int seen = threads_of(child);
        if (others < 0) {
            others = seen - 1;
        }
        const int expected = row.threads + others + (row.threads > 1 ? SANITIZER_THREADS : 0);
        for (int tries = 0; tries < 100 && seen != expected; ++tries) {
            const timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
            seen = threads_of(child);
        }
        EXPECT_EQ(seen, expected);
        kill(child, SIGKILL);
        wait_bounded(child, 30);
        close(terminal);
    }
}

#ifdef CASEFOLD_READ_FAULT_SHIM

// The shim's settings, for the program's environment.
std::vector<std::string> fault(const std::string& kind, std::size_t at, std::size_t size = 0) {
    return {"LD_PRELOAD=" CASEFOLD_READ_FAULT_SHIM, "CASEFOLD_TEST_FAULT=" + kind,
            "CASEFOLD_TEST_FAULT_AT=" + std::to_string(at), "CASEFOLD_TEST_FAULT_SIZE=" + std::to_string(size),
            // AddressSanitizer's run-time library wants to be loaded first.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// A read fails at a point in the first, second, third or fifth block: the
// bytes before it are written, folded, and nothing after them, then the
// failure is reported once.
TEST(ProgramThreads, ReadErrorHalfWayWritesWhatCameBefore) {
    random_text random(3);
    const std::string input = random.text(6 * BLOCK + 10);
    const std::string expected = fold_by_chunks(input);
    const input_file file(input);
    for (const std::size_t at : {std::size_t{5}, BLOCK, BLOCK + 5, 2 * BLOCK + 1234, 4 * BLOCK + BLOCK / 2}) {
        for (const unsigned threads : THREAD_SETTINGS) {
            SCOPED_TRACE("read error at byte " + std::to_string(at) + ", " + setting_name(threads));
            const outcome result = run_on_file(file, threads, fault("fail", at));
            EXPECT_EQ(result.out.size(), at);
            EXPECT_TRUE(std::string_view(expected).substr(0, at) == result.out) << "not the folded input's start";
            EXPECT_EQ(result.err, "casefold: read error: Input/output error\n");
            EXPECT_TRUE(result.exited_with(1)) << "status " << result.status;
        }
    }
}

// The file grows once a read reaches a point near its end: everything added
// is read too, as a program reading in order reads it, even by a thread
// that had found the end already.
TEST(ProgramThreads, FileThatGrowsWhileReadIsReadToItsNewEnd) {
    random_text random(4);
    const std::string input = random.text(2 * BLOCK + BLOCK / 2);
    for (const std::size_t grown : {std::size_t{1}, BLOCK / 3, 2 * BLOCK + 17}) {
        for (const unsigned threads : THREAD_SETTINGS) {
            SCOPED_TRACE(std::to_string(grown) + " bytes added, " + setting_name(threads));
            const input_file file(input);
            std::string whole = input;
            for (std::size_t at = 0; at < grown; ++at) {
                whole += grown_byte(at);
            }
            const outcome result = run_on_file(file, threads, fault("grow", input.size() - 100, grown));
            EXPECT_TRUE(result.out == fold_by_chunks(whole)) << result.out.size() << " of " << whole.size() << " bytes";
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
        }
    }
}

// The file is cut short while read: the output is the folded start of the
// file as it was, at least as far as it now reaches, and nothing else.
TEST(ProgramThreads, FileCutShortWhileReadGivesItsStart) {
    random_text random(9);
    const std::string input = random.text(6 * BLOCK);
    const std::string expected = fold_by_chunks(input);
    for (const std::size_t cut_to : {2 * BLOCK + 100, 3 * BLOCK, 4 * BLOCK + 1}) {
        for (const unsigned threads : THREAD_SETTINGS) {
            SCOPED_TRACE("cut to " + std::to_string(cut_to) + " bytes, " + setting_name(threads));
            const input_file file(input);
            const outcome result = run_on_file(file, threads, fault("shrink", 2 * BLOCK + 50, cut_to));
            EXPECT_GE(result.out.size(), cut_to);
            EXPECT_TRUE(std::string_view(expected).substr(0, result.out.size()) == result.out)
                << "not the folded input's start";
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
        }
    }
}

// The disk fills up half way through the output, in the first block or a
// later one: the file holds the folded input up to there, and the failure
// is reported once.
TEST(ProgramThreads, DiskFullHalfWayKeepsWhatWasWritten) {
    random_text random(8);
    const std::string input = random.text(5 * BLOCK + 3);
    const std::string expected = fold_by_chunks(input);
    const input_file file(input);
    for (const std::size_t at : {std::size_t{1000}, BLOCK, 3 * BLOCK + 77}) {
        for (const unsigned threads : THREAD_SETTINGS) {
            SCOPED_TRACE("disk full after " + std::to_string(at) + " bytes, " + setting_name(threads));
            const outcome result = run_on_file(file, threads, fault("full", at));
            EXPECT_TRUE(std::string_view(expected).substr(0, at) == result.out) << result.out.size() << " bytes out";
            EXPECT_EQ(result.err, "casefold: write error: No space left on device\n");
            EXPECT_TRUE(result.exited_with(1)) << "status " << result.status;
        }
    }
}

#endif

}  // namespace
