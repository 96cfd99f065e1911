// SPDX-License-Identifier: Apache-2.0
// Two lists of work where an item of the second may start only once the first has released it:
// every item runs once, none before its release, the lists overlap, and failures end the run
// instead of leaving threads waiting.
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace stackalign {
namespace {

// A release like a chain's: second item k needs first items 0 .. k-1, whatever order they end in.
struct Chain {
    explicit Chain(int count) : done(count, 0) {}
    int release(int finished) {
        if (finished >= 0) done.at(finished) = 1;
        while (chained < static_cast<int>(done.size()) && done[chained]) ++chained;
        return chained + 1;
    }
    std::vector<char> done;
    int chained = 0;
};

TEST(ParallelThen, RunsEveryItemOnceAndNoneBeforeItsRelease) {
    for (const int threads : {1, 2, 4}) {
        constexpr int kFirst = 40, kSecond = 41;
        Chain chain(kFirst);
        std::vector<std::atomic<int>> firstRuns(kFirst), secondRuns(kSecond);
        std::vector<int> finished(kFirst, 0);  // set by first(i) itself, read by second
        std::atomic<int> early{0};
        parallelThen(
            kFirst, kSecond, threads,
            [&](int i) {
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 500));
                finished[i] = 1;
                ++firstRuns[i];
            },
            [&](int i) { return chain.release(i); },
            [&](int k) {
                for (int i = 0; i < k; ++i)
                    if (!finished[i]) ++early;
                ++secondRuns[k];
            });
        EXPECT_EQ(early, 0) << threads;
        for (int i = 0; i < kFirst; ++i) EXPECT_EQ(firstRuns[i], 1) << threads << " first " << i;
        for (int k = 0; k < kSecond; ++k) EXPECT_EQ(secondRuns[k], 1) << threads << " second " << k;
    }
}

// The last first item waits (for a while at most) for the second list to begin: on two threads
// the other thread, having no first item left, must begin it.
TEST(ParallelThen, TheSecondListBeginsWhileTheFirstEnds) {
    std::mutex mutex;
    std::condition_variable begun;
    bool secondStarted = false, sawOverlap = false;
    parallelThen(
        2, 2, 2,
        [&](int i) {
            if (i != 1) return;
            std::unique_lock lock(mutex);
            sawOverlap = begun.wait_for(lock, std::chrono::seconds(10), [&] { return secondStarted; });
        },
        [](int finished) { return finished >= 0 ? 2 : 1; },
        [&](int) {
            std::lock_guard lock(mutex);
            secondStarted = true;
            begun.notify_all();
        });
    EXPECT_TRUE(sawOverlap);
}

TEST(ParallelThen, AFailureIsRethrownAndStopsTheWaitingThreads) {
    const struct {
        const char* what;
        bool failFirst, failRelease, failSecond;
    } cases[] = {{"first", true, false, false}, {"release", false, true, false}, {"second", false, false, true}};
    for (const auto& c : cases) {
        Chain chain(8);
        std::atomic<int> secondRuns{0};
        EXPECT_THROW(parallelThen(
                         8, 9, 2,
                         [&](int i) {
                             if (c.failFirst && i == 3) throw std::runtime_error("first");
                         },
                         [&](int i) {
                             if (c.failRelease && i == 3) throw std::runtime_error("release");
                             return chain.release(i);
                         },
                         [&](int k) {
                             ++secondRuns;
                             if (c.failSecond && k == 2) throw std::runtime_error("second");
                         }),
                     std::runtime_error)
            << c.what;
        if (c.failFirst || c.failRelease) {
            EXPECT_LE(secondRuns, 4) << c.what;  // nothing after the lost item
        }
    }
}

// A release that never comes for some of the second list is an error, not a hang.
TEST(ParallelThen, WorkNeverReleasedIsAnError) {
    for (const int threads : {1, 2}) {
        std::atomic<int> secondRuns{0};
        EXPECT_THROW(parallelThen(
                         3, 5, threads, [](int) {}, [](int) { return 2; }, [&](int) { ++secondRuns; }),
                     std::logic_error)
            << threads;
        EXPECT_EQ(secondRuns, 2) << threads;
    }
}

}  // namespace
}  // namespace stackalign
