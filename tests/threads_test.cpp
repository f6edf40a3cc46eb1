// Several threads fold their own streams through the shared library at once,
// starting together so that they also race to be the first to use it, when
// it chooses its kernel. Each must get the bytes of folding its stream alone;
// under ThreadSanitizer (.ci/library) no two may touch the same memory
// without order.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "casefold.h"
#include "chunk_model.hpp"
#include "random_text.hpp"

namespace {

constexpr unsigned THREADS = 8;
constexpr unsigned STREAMS_PER_THREAD = 20;

struct job {
    std::vector<std::string> inputs;
    std::vector<std::string> expected;
    std::vector<std::string> folded;
    std::string kernel;
};

TEST(Threads, EachFoldsItsOwnStreamsAtOnce) {
    std::vector<job> jobs(THREADS);
    for (unsigned thread = 0; thread < THREADS; ++thread) {
        random_text random(1000 + thread);
        for (unsigned stream = 0; stream < STREAMS_PER_THREAD; ++stream) {
            jobs[thread].inputs.push_back(random.text(random.pick(0, 30000)));
            jobs[thread].expected.push_back(fold_by_chunks(jobs[thread].inputs.back()));
        }
    }
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (unsigned thread = 0; thread < THREADS; ++thread) {
        threads.emplace_back([&, thread] {
            job& mine = jobs[thread];
            random_text random(thread);
            start.arrive_and_wait();
            mine.kernel = casefold_kernel();
            for (const std::string& input : mine.inputs) {
                // Odd threads copy, even ones fold in place, all in random pieces.
                std::string out(input.size(), '\0');
                std::string in = input;
                casefold_stream stream = CASEFOLD_STREAM_INIT;
                for (std::size_t at = 0; at < input.size();) {
                    const std::size_t size = std::min<std::size_t>(random.pick(0, 3000), input.size() - at);
                    if (thread % 2 == 1) {
                        casefold_fold_copy(&stream, in.data() + at, out.data() + at, size);
                    } else {
                        casefold_fold(&stream, in.data() + at, size);
                    }
                    at += size;
                }
                mine.folded.push_back(thread % 2 == 1 ? out : in);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (unsigned thread = 0; thread < THREADS; ++thread) {
        EXPECT_EQ(jobs[thread].kernel, casefold_kernel()) << "thread " << thread;
        for (unsigned stream = 0; stream < STREAMS_PER_THREAD; ++stream) {
            EXPECT_TRUE(jobs[thread].folded[stream] == jobs[thread].expected[stream])
                << "thread " << thread << ", stream " << stream;
        }
    }
}

}  // namespace
