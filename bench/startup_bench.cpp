// Start-up: what a process costs on a small input, next to cat's.
//
//     casefold_startup_bench FILE ROUNDS RUNS cat casefold [other...]
//
// Runs each program RUNS times in a row with FILE on standard input and
// standard output to /dev/null, program after program, for ROUNDS rounds;
// prints for each the median over the rounds of its time over the first
// program's in the same round, so that a slow spell of a shared machine hits
// both sides alike. Pin it to one core (taskset -c N) for steady figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs `program` once with `input` as standard input; false if it fails.
bool run_once(const char* program, const char* input, int devnull) {
    const int in = open(input, O_RDONLY);
    if (in < 0) {
        std::perror(input);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDOUT_FILENO);
    std::string name = program;
    char* arguments[] = {name.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", program);
        return false;
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FILE ROUNDS RUNS PROGRAM...\n", argv[0]);
        return 2;
    }
    const char* input = argv[1];
    const int rounds = std::atoi(argv[2]);
    const int runs = std::atoi(argv[3]);
    const std::vector<const char*> programs(argv + 4, argv + argc);
    const int devnull = open("/dev/null", O_WRONLY);
    if (rounds < 1 || runs < 1 || devnull < 0) {
        std::fprintf(stderr, "%s: ROUNDS and RUNS must be positive\n", argv[0]);
        return 2;
    }
    // times[program][round], in seconds for the round's runs.
    std::vector<std::vector<double>> times(programs.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t program = 0; program < programs.size(); ++program) {
            const auto start = std::chrono::steady_clock::now();
            for (int run = 0; run < runs; ++run) {
                if (!run_once(programs[program], input, devnull)) {
                    return 1;
                }
            }
            times[program].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::printf("%d rounds of %d runs each, on %s\n\n%-40s %10s %14s\n", rounds, runs, input, "program",
                "/ first", "us per run");
    for (std::size_t program = 0; program < programs.size(); ++program) {
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            const auto at = static_cast<std::size_t>(round);
            ratios.push_back(times[program][at] / times[0][at]);
        }
        std::printf("%-40s %10.3f %14.1f\n", programs[program], median(ratios),
                    median(times[program]) / runs * 1e6);
    }
    return 0;
}
