// Running the real program through real pipes, for the tests of what only
// the process shows (cli_test.cpp, program_threads_test.cpp). Its path is
// CASEFOLD_BINARY.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

#include "chunk_model.hpp"

namespace {

// How the child's standard streams are set up.
struct launch {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    const char* stdin_path = nullptr;   // open this instead of a pipe
    int stdin_fd = -1;                  // or this open file, which the test keeps
    const char* stdout_path = nullptr;  // open this instead of a pipe
    int stdout_fd = -1;                 // or this open file, which the test keeps
    bool close_stdout = false;
    // An affinity mask of this many cores, the first it may use (0: the
    // test's own mask), which is how a run is held to fewer threads.
    unsigned cores = 0;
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
    const int out_fd = how.stdout_fd >= 0  ? how.stdout_fd
                       : how.stdout_path ? open(how.stdout_path, O_WRONLY | O_CLOEXEC)
                                         : out.write_end();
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
        cpu_set_t cores;
        if (how.cores > 0 && sched_getaffinity(0, sizeof cores, &cores) == 0) {
            cpu_set_t kept;
            CPU_ZERO(&kept);
            unsigned taken = 0;
            for (std::size_t core = 0; core < CPU_SETSIZE && taken < how.cores; ++core) {
                if (CPU_ISSET(core, &cores)) {
                    CPU_SET(core, &kept);
                    ++taken;
                }
            }
            sched_setaffinity(0, sizeof kept, &kept);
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

}  // namespace
