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
#include "program_run.hpp"
#include "random_text.hpp"

namespace {

using namespace std::string_literals;

// The parts are only viewed, so temporaries such as std::string(511, 'Z') may be passed: they live
// until the full expression ends, and the result is a copy of their bytes. A plain literal is
// measured up to its first NUL, so one with a NUL inside would be cut there.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (const std::string_view part : parts) {
        joined.append(part);
    }
    return joined;
}

// Holds one run to the chunk-by-chunk model, with an empty stderr and status 0. The default launch
// starts the program with nothing special set. Output is compared inside EXPECT_TRUE, so a
// mismatch of several megabytes is not printed.
void expect_clean_fold(std::string_view input, const launch& how = {}) {
    const outcome result = run(input, how);
    EXPECT_TRUE(result.out == fold_by_chunks(input)) << "output differs from chunk-by-chunk folding";
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
}

TEST(Cli, FoldsAWholeStream) {
    // One text shows three rules: % protects up to the end of its line, a ! inside that comment
    // changes nothing further, and a closing quote ends protection, so KEEP stays while DROP is
    // folded. The new line after the comment starts unprotected.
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
    // The end of input ends the last chunk just as a newline would, and no newline may be added to
    // the output.
    EXPECT_EQ(run("ONE\nTWO").out, "one\ntwo");
}

// Protection must stop where a chunk does, even in the middle of a line. The expected texts are
// written out here rather than taken from fold_by_chunks, so this test does not depend on the
// model that others compare against.
TEST(Cli, ProtectionEndsAtTheChunkCut) {
    struct cut_case {
        const char* what;
        std::string input;
        std::string expected;
    };
    // The lengths are set around a chunk of 511 bytes. 510 bytes and one mark fill it exactly, so
    // the B after "!" or the quote opens the next chunk and is folded. 509 bytes, a mark and a
    // newline fill it too, with the newline inside. In the 600-byte line the quote and 510 Qs make
    // the first chunk, which leaves 599 - 510 = 89 Qs to be folded.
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
            // In lines longer than 520 bytes the mark goes at index 505, just before the first
            // chunk ends at index 510. There % or an open quote keeps only the five Ws at 506 to
            // 510, and the W at 511 is folded again. Shorter lines have the mark in the middle,
            // for example at 256 for 513 bytes.
            line[length > 520 ? 505 : length / 2] = mark;
            SCOPED_TRACE(std::to_string(length) + " bytes, mark " + mark);
            // The last copy has no newline, so each length is tried both with a newline after it
            // and at the end of input.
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
        // Each round moves forward: a newline found lies at or after `from`, so `to` is at least
        // from + 1, and otherwise the rest is taken. A search start beyond the end of the input is
        // allowed and gives npos. Cutting anywhere but after a newline would restart the chunk
        // count and drop open protection in the later run.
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
    // The s suffix keeps all nine bytes. As a plain literal the text would end at the NUL, and
    // only "AB" would reach the program.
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
    // The argument reported is the first one that cannot be accepted: 'a' for a b, but the second
    // one after --help or --version, since those must stand alone. A lone "-" and an empty string
    // count as unexpected arguments, not as unknown options. A long argument is cut: of 100 Ls, 60
    // are shown, followed by "...".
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
        // Each row opens its own file, so bytes read in one row cannot count in the next. The
        // child gets its input from this descriptor, which is why run is given an empty text.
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
            // A single newline that is also the last byte means exactly one complete line. The
            // argument holding a newline would break this if it were echoed raw; its newline and
            // escape byte must both appear as "?".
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
    // This is the counterpart of the zero expected above: it shows that bytes_read does notice a
    // child that reads its input.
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
    // Each launch sets up one failure of the system call: on Linux a write to /dev/full fails with
    // ENOSPC, a write to a closed descriptor with EBADF, and a read from a directory with EISDIR.
    launch full_disk;
    full_disk.stdout_path = "/dev/full";
    launch closed_stdout;
    closed_stdout.close_stdout = true;
    launch directory_stdin;
    directory_stdin.stdin_path = "/";
    launch gone_reader_sigpipe_ignored;
    gone_reader_sigpipe_ignored.hang_up_stdout = true;
    // An ignored SIGPIPE stays ignored across exec, so the write to a pipe without a reader
    // returns EPIPE, which the program can report. With the default action the signal would end it
    // first, as the next test expects.
    gone_reader_sigpipe_ignored.ignore_sigpipe = true;
    launch help_to_full_disk = full_disk;
    help_to_full_disk.arguments = {"--help"};
    launch version_to_closed_stdout = closed_stdout;
    version_to_closed_stdout.arguments = {"--version"};
    // The --help and --version rows check that a failed write of their text is reported too, and
    // not only a failed write of folded output.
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
    // The wait status must show death by the signal itself, not a normal exit with some code, and
    // there must be no message. A million bytes is far more than the 64 KiB a Linux pipe holds by
    // default, so the output cannot all sit unread in the pipe.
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
    // One generator serves all the rows, so each gets a different text, and adding or reordering
    // rows changes the texts of those after.
    random_text random(909);
    for (const nonblocking_case& row : cases) {
        SCOPED_TRACE(row.what);
        launch how;
        // The flag and the slow peer go together because the flag matters only when a call would
        // block: a slow writer leaves the pipe empty at times, and a slow reader lets it fill up.
        how.nonblocking_stdin = how.slow_writer = row.stdin_nonblocking;
        how.nonblocking_stdout = how.slow_reader = row.stdout_nonblocking;
        const std::string input = random.text(row.size);
        const outcome result = run(input, how);
        EXPECT_TRUE(result.out == fold_by_chunks(input))
            << result.out.size() << " bytes out of " << input.size() << ", or not folded alike";
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.exited_with(0)) << "status " << result.status;
        // Negative flags must stop the test here: -1 has every bit set, so the checks below would
        // take it for a set O_NONBLOCK.
        ASSERT_GE(result.stdin_flags, 0);
        ASSERT_GE(result.stdout_flags, 0);
        EXPECT_EQ((result.stdin_flags & O_NONBLOCK) != 0, row.stdin_nonblocking) << "stdin flags changed";
        EXPECT_EQ((result.stdout_flags & O_NONBLOCK) != 0, row.stdout_nonblocking) << "stdout flags changed";
    }
}

// With non-blocking streams the child waits for each line in poll(), and the
// end of input arrives there as a hang-up.
TEST(Cli, PassesEachLineOnWhileInputStaysOpen) {
    launch nonblocking;
    nonblocking.nonblocking_stdin = nonblocking.nonblocking_stdout = true;
    for (const launch& how : {launch{}, nonblocking}) {
        SCOPED_TRACE(how.nonblocking_stdin ? "non-blocking streams" : "blocking streams");
        // Fresh pipes are needed for each launch, since the write end of `in` is closed at the end
        // of the round.
        pipe_pair in, out, err;
        const pid_t child = spawn(how, in, out, err);
        // Going on with a child of -1 would make waitpid below wait for any child process.
        ASSERT_GT(child, 0);
        for (const std::string_view line : {"FIRST LINE\n", "SECOND \"LINE\"\n"}) {
            // The answer to each line is read before the next is sent and while the write end is
            // still open, so a child that held its output back until more input or the end of
            // input would fail here. The lines are 11 and 14 bytes, small enough for a pipe to
            // take in one write.
            ASSERT_EQ(write(in.write_end(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
            EXPECT_EQ(read_within(out.read_end(), line.size()), fold_by_chunks(line));
        }
        // Closing the write end is what gives the child its end of input. Without it the child
        // would go on waiting for another line, and waitpid would not return.
        in.close_write();
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(read_within(err.read_end(), 1), "");
    }
}

}  // namespace
