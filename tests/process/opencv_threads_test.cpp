// SPDX-License-Identifier: Apache-2.0
// The pool that runs OpenCV's parallel loops: it starts no more threads than a loop can keep
// busy, however many the setting allows.
#include "opencv_threads.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace stackalign {
namespace {

int threadsOfThisProcess() {
    int threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    return threads;
}

// The threads that a loop of `tasks` tasks ran on.
std::size_t threadsOfALoop(int tasks) {
    std::mutex mutex;
    std::set<std::thread::id> ran;
    cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // so that the workers take some
        std::lock_guard lock(mutex);
        ran.insert(std::this_thread::get_id());
    });
    return ran.size();
}

TEST(OpenCVThreads, ThePoolGrowsOnlyAsFarAsALoopHasTasks) {
    useThreadsForOpenCV(64);
    const int before = threadsOfThisProcess();
    threadsOfALoop(3);
    EXPECT_LE(threadsOfThisProcess() - before, 2);
    // A loop with more tasks gets more of the threads the setting allows.
    EXPECT_GT(threadsOfALoop(16), 1u);
    EXPECT_LE(threadsOfThisProcess() - before, 15);
    useThreadsForOpenCV(1);
}

}  // namespace
}  // namespace stackalign
