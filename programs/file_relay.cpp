#include "file_relay.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "casefold.h"
#include "streams.hpp"

namespace casefold_program {

namespace {

// How long a thread waiting for its turn checks before it sleeps, in
// pauses of some 10 to 30 ns: about as long as reading a block takes, so
// that in a steady run no thread sleeps, and one that waits behind a slow
// disk or a full pipe gives its core up.
constexpr unsigned CHECKS_BEFORE_SLEEP = 4000;
// The thread whose turn is next checks for longer, some 1 ms: about as long
// as writing a block to a file takes, so that it is awake the moment the
// turn comes, rather than woken then, which costs that much again.
constexpr unsigned CHECKS_WHEN_NEXT = 40000;

// The worker's stack holds a few small frames.
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{256} * 1024;

// The blocks, one per thread: the program's buffers for a regular file.
alignas(64) char blocks[MOST_THREADS][FILE_BLOCK_SIZE];

struct relay {
    // How many threads take turns. Set while they start; each reads it only
    // after its first turn has come, which is after the last was started.
    unsigned threads = 0;
    // Where standard input stood when the run began.
    off_t start = 0;
    // The number of the block whose thread may go on, modulo 2^32: the word
    // both threads wait on, and what orders all that follows here.
    std::atomic<std::uint32_t> turn{0};
    // How many threads are asleep on `turn`, or about to be.
    std::atomic<std::uint32_t> sleepers{0};

    // Read and written only by the thread whose turn it is; handed on with
    // the turn.
    casefold_stream stream = CASEFOLD_STREAM_INIT;  // where the blocks so far leave it
    off_t taken = 0;                                // bytes read, from `start`
    bool ended = false;                             // no block after this one is to be written
    int status = 0;
};

void pause_a_moment() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) noexcept {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    return reinterpret_cast<std::uint32_t*>(&word);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

void wait_for_turn(relay& run, std::uint32_t block) noexcept {
    // Every hand-off wakes the threads asleep; one that is not next then
    // sleeps again at once.
    unsigned checks_left = CHECKS_BEFORE_SLEEP;
    bool next_checked = false;
    for (;;) {
        const std::uint32_t now = run.turn.load(std::memory_order_acquire);
        if (now == block) {
            return;
        }
        if (block - now == 1 && !next_checked) {
            next_checked = true;
            checks_left = CHECKS_WHEN_NEXT;
        }
        if (checks_left > 0) {
            --checks_left;
            pause_a_moment();
            continue;
        }
        // Counted before `turn` is looked at again, so that the thread
        // handing the turn on either is seen here or sees this one asleep.
        run.sleepers.fetch_add(1);
        const std::uint32_t seen = run.turn.load();
        if (seen != block) {
            // Returns at once if `turn` is no longer `seen`.
            syscall(SYS_futex, futex_word(run.turn), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        }
        run.sleepers.fetch_sub(1);
    }
}

void hand_on_turn(relay& run, std::uint32_t next) noexcept {
    run.turn.store(next);
    if (run.sleepers.load() != 0) {
        syscall(SYS_futex, futex_word(run.turn), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

// One thread's share: blocks `worker`, `worker` + threads, ... until one
// ends the run.
void fold_blocks(relay& run, unsigned worker) noexcept {
    char* const block = blocks[worker];
    for (std::uint64_t index = worker;; index += run.threads) {
        const auto at = static_cast<off_t>(index * FILE_BLOCK_SIZE);
        bytes_read got = read_at(block, FILE_BLOCK_SIZE, run.start + at);
        // A newline ends a chunk, so what follows the block's first newline
        // folds from a fresh stream, before the stream of the blocks before
        // is known.
        const auto* const newline = static_cast<const char*>(std::memchr(block, '\n', got.size));
        const std::size_t head = newline != nullptr ? static_cast<std::size_t>(newline - block) + 1 : got.size;
        casefold_stream rest = CASEFOLD_STREAM_INIT;
        casefold_fold(&rest, block + head, got.size - head);

        wait_for_turn(run, static_cast<std::uint32_t>(index));
        if (run.ended) {
            hand_on_turn(run, static_cast<std::uint32_t>(index + 1));
            return;
        }
        casefold_fold(&run.stream, block, head);
        if (newline != nullptr) {
            run.stream = rest;
        }
        if (got.error == 0 && got.size < FILE_BLOCK_SIZE) {
            // The end of the file, when this block was read. Looked at once
            // more, now that every block before has been taken: a file that
            // has grown meanwhile is read on, as one read in order would.
            const bytes_read more =
                read_at(block + got.size, FILE_BLOCK_SIZE - got.size, run.start + at + static_cast<off_t>(got.size));
            casefold_fold(&run.stream, block + got.size, more.size);
            got.size += more.size;
            got.error = more.error;
        }
        run.taken = at + static_cast<off_t>(got.size);
        if (got.size > 0 && !write_all(block, got.size)) {
            report_failure("write error", errno);
            run.status = 1;
            run.ended = true;
        } else if (got.error != 0) {
            report_failure("read error", got.error);
            run.status = 1;
            run.ended = true;
        } else if (got.size < FILE_BLOCK_SIZE) {
            run.ended = true;
        }
        const bool ended = run.ended;
        hand_on_turn(run, static_cast<std::uint32_t>(index + 1));
        if (ended) {
            return;
        }
    }
}

struct worker_start {
    relay* run;
    unsigned worker;
};

void* start_worker(void* start) noexcept {
    const auto* const how = static_cast<const worker_start*>(start);
    fold_blocks(*how->run, how->worker);
    return nullptr;
}

}  // namespace

int fold_file_in_turns(unsigned threads) noexcept {
    relay run;
    run.start = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (run.start < 0 || threads < 2) {
        return RELAY_NOT_STARTED;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return RELAY_NOT_STARTED;
    }
    pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
    worker_start starts[MOST_THREADS];
    pthread_t others[MOST_THREADS];
    // The threads that could be started take the blocks; if not even a
    // second could be, nothing has been read and one loop does it all.
    run.threads = 1;
    for (unsigned worker = 1; worker < threads && worker < MOST_THREADS; ++worker) {
        starts[worker] = {&run, worker};
        if (pthread_create(&others[worker], &attributes, start_worker, &starts[worker]) != 0) {
            break;
        }
        run.threads = worker + 1;
    }
    pthread_attr_destroy(&attributes);
    if (run.threads < 2) {
        return RELAY_NOT_STARTED;
    }
    fold_blocks(run, 0);
    for (unsigned worker = 1; worker < run.threads; ++worker) {
        pthread_join(others[worker], nullptr);
    }
    // Nothing is lost if this fails: the offset only tells whoever shares
    // the open file how far it was read.
    [[maybe_unused]] const off_t now = lseek(STDIN_FILENO, run.start + run.taken, SEEK_SET);
    return run.status;
}

}  // namespace casefold_program
