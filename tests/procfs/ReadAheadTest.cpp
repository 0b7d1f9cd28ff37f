// The read-ahead window on its own: a few items, readers that race ahead of
// a slow caller. A broken window may hang instead of failing, so each case
// runs under a watchdog that ends the program after 10 s.

#include "procfs/ReadAhead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvk::procfs::ReadAhead;

// Runs body on a thread of its own; if it has not ended after 10 s, the
// whole test program fails at once (a stuck thread cannot be joined).
void WithWatchdog(const std::string& label, const std::function<void()>& body) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread runner([&] {
        body();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
        std::fprintf(stderr, "ReadAhead hung for 10 s: %s\n", label.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    runner.join();
}

TEST(ReadAheadTest, ItemsInOrderEachReadOnceNeverPastTheWindow) {
    struct Case {
        std::size_t count;
        std::size_t threads;
        std::size_t window;  // in batches
        std::size_t batch;
    } cases[] = {{0, 2, 2, 1},  {1, 4, 1, 1},  {12, 1, 1, 1}, {24, 3, 2, 1},
                 {24, 4, 8, 1}, {5, 8, 3, 1},  {9, 0, 4, 1},  {1, 4, 2, 16},
                 {37, 3, 2, 5}, {40, 2, 1, 8}, {50, 8, 2, 3}, {9, 0, 2, 4}};
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.count) + " items, " + std::to_string(c.threads) +
                                  " threads, window " + std::to_string(c.window) + " of " +
                                  std::to_string(c.batch);
        WithWatchdog(label, [&] {
            std::mutex mutex;
            std::size_t returned = 0;  // items Next has handed back so far
            std::vector<int> reads(c.count, 0);
            std::size_t farthest = 0;  // how far past `returned` a read began
            ReadAhead<std::size_t> ahead(
                c.count,
                [&](std::size_t i) {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++reads.at(i);
                    if (i >= returned) farthest = std::max(farthest, i - returned);
                    return i * 7;
                },
                c.threads, c.window, c.batch);
            for (std::size_t i = 0; i < c.count; ++i) {
                // A slow caller: the readers fill the window meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(ahead.Next(), i * 7) << label << " item " << i;
                std::lock_guard<std::mutex> lock(mutex);
                ++returned;
            }
            EXPECT_EQ(reads, std::vector<int>(c.count, 1)) << label;
            // A reader may claim the batch `window` past the one the caller
            // takes from, and that one counts as taken once Next hands out
            // its first item.
            if (c.threads > 0) {
                EXPECT_LE(farthest, (c.window + 1) * c.batch - 1) << label;
            }
        });
    }
}

TEST(ReadAheadTest, AFailedReadIsThrownForItsOwnItemAndTheRestStillCome) {
    WithWatchdog("failure at item 3", [] {
        ReadAhead<int> ahead(
            6,
            [](std::size_t i) {
                if (i == 3) throw std::runtime_error("item 3");
                return static_cast<int>(i);
            },
            3, 2);
        for (int i = 0; i < 6; ++i) {
            if (i == 3) {
                EXPECT_THROW(ahead.Next(), std::runtime_error);
            } else {
                EXPECT_EQ(ahead.Next(), i);
            }
        }
    });
}

// Each reader has a descriptor table of its own, holding none of the
// caller's descriptors past 2: what it opens and closes cannot touch them.
TEST(ReadAheadTest, ReadersHaveTheirOwnDescriptorTable) {
    if (!hvk::procfs::kReadersOwnDescriptorTables)
        GTEST_SKIP() << "this build keeps one descriptor table (ThreadSanitizer)";
    const int callers = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(callers, 3);
    std::set<std::thread::id> readers;
    std::mutex mutex;
    {
        ReadAhead<int> ahead(
            64,
            [&](std::size_t) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    readers.insert(std::this_thread::get_id());
                }
                errno = 0;
                return ::fcntl(callers, F_GETFD) == -1 && errno == EBADF ? 1 : 0;
            },
            4, 2, 4);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(ahead.Next(), 1) << "item " << i << " saw it";
    }
    EXPECT_GT(readers.size(), 0u);
    EXPECT_EQ(readers.count(std::this_thread::get_id()), 0u);
    EXPECT_NE(::fcntl(callers, F_GETFD), -1) << "a reader closed the caller's descriptor";
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
    ::close(callers);
}

// Left before its last item: the readers stop and are joined.
TEST(ReadAheadTest, DestroyedHalfwayStopsItsReaders) {
    WithWatchdog("destroyed after 2 of 50", [] {
        ReadAhead<int> ahead(
            50, [](std::size_t i) { return static_cast<int>(i); }, 4, 3);
        EXPECT_EQ(ahead.Next(), 0);
        EXPECT_EQ(ahead.Next(), 1);
    });
}

}  // namespace
