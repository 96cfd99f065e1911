// SPDX-License-Identifier: Apache-2.0
// The memory budget shared by the run's threads: work waits until its bytes fit beside what is
// kept and the work under way, in the order it asked; work that fits nowhere runs alone; what is
// kept leaves room for the work under way.
#include "memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace stackalign {
namespace {

constexpr auto kWhileOthersWait = std::chrono::milliseconds(100);

// Admits bytes on a thread of its own; admitted tells when it got in.
struct Waiting {
    Waiting(MemoryBudget& budget, std::size_t bytes)
        : thread([this, &budget, bytes] {
              work = budget.admit(bytes);
              admitted = true;
          }) {}
    ~Waiting() {
        if (thread.joinable()) thread.join();
    }
    std::atomic<bool> admitted{false};
    MemoryBudget::Work work;
    std::thread thread;
};

// Admits bytes on a thread of its own, which must wait until unblock has run.
void expectToWaitUntil(MemoryBudget& budget, std::size_t bytes, const std::function<void()>& unblock) {
    Waiting waiting(budget, bytes);
    std::this_thread::sleep_for(kWhileOthersWait);
    EXPECT_FALSE(waiting.admitted);
    unblock();
    waiting.thread.join();
    EXPECT_TRUE(waiting.admitted);
}

TEST(MemoryBudget, WorkWaitsUntilTheWorkBeforeItEnds) {
    MemoryBudget budget;
    budget.limit = 100;
    MemoryBudget::Work first = budget.admit(60);
    expectToWaitUntil(budget, 60, [&] { first.end(); });
}

TEST(MemoryBudget, WorkThatFitsBesideTheRestRunsAtOnce) {
    MemoryBudget budget;
    budget.limit = 100;
    MemoryBudget::Work first = budget.admit(60);
    MemoryBudget::Work second = budget.admit(40);  // would block the test if it waited
    EXPECT_TRUE(second.active());
}

TEST(MemoryBudget, WorkLargerThanTheBudgetRunsAlone) {
    MemoryBudget budget;
    budget.limit = 100;
    budget.hold(50);
    MemoryBudget::Work alone = budget.admit(500);  // nothing else under way: at once
    expectToWaitUntil(budget, 1, [&] { alone.end(); });
}

// Small work that would fit does not pass large work that waits: it would never get in.
TEST(MemoryBudget, WorkIsAdmittedInTheOrderItAsked) {
    MemoryBudget budget;
    budget.limit = 100;
    MemoryBudget::Work first = budget.admit(50);
    Waiting large(budget, 80);
    std::this_thread::sleep_for(kWhileOthersWait);
    Waiting small(budget, 10);
    std::this_thread::sleep_for(kWhileOthersWait);
    EXPECT_FALSE(large.admitted);
    EXPECT_FALSE(small.admitted);
    first.end();
    large.thread.join();
    small.thread.join();
    EXPECT_TRUE(small.admitted);
}

TEST(MemoryBudget, KeepsOnlyWithRoomLeftForTheWorkUnderWay) {
    MemoryBudget budget;
    budget.limit = 100;
    EXPECT_TRUE(budget.keep(30, 50));
    EXPECT_FALSE(budget.keep(30, 50));  // 60 kept would leave 40
    EXPECT_TRUE(budget.keep(20, 50));
    ASSERT_EQ(budget.kept(), 50u);
    EXPECT_FALSE(budget.keep(1, 200));  // no room at all
    budget.release(20);
    ASSERT_EQ(budget.kept(), 30u);
    // What is kept counts against the work: 30 kept and 60 under way leave 10.
    MemoryBudget::Work work = budget.admit(60);
    expectToWaitUntil(budget, 20, [&] { budget.release(30); });
}

}  // namespace
}  // namespace stackalign
