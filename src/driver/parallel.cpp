// SPDX-License-Identifier: Apache-2.0
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace stackalign {

namespace {

// Runs worker on the calling thread and up to threads - 1 others. When the system gives no more
// threads (a process limit, say), the work is shared among those it gave; the calling thread
// alone can do it all.
void runOnThreads(int threads, const std::function<void()>& worker) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads - 1; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    // worker must not let an exception out: leaving here with threads unjoined would end the
    // process. Both callers catch what their work throws.
    worker();
    // The workers refer to the caller's local variables, so all must have ended before this
    // returns.
    for (std::thread& thread : pool) thread.join();
}

}  // namespace

void parallelFor(int count, int threads, const std::function<void(int)>& work) {
    // Each index is handed out once by the atomic increment, so uneven items balance themselves
    // among the threads.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstError;
    std::mutex errorMutex;
    auto worker = [&] {
        // After a failure no new item starts, though items already running finish.
        for (int i = next++; i < count && !failed; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                // Later exceptions are dropped; the first one recorded is what the caller gets.
                if (!firstError) firstError = std::current_exception();
                failed = true;
            }
        }
    };
    // The inner max keeps the upper bound at 1 or more, as clamp needs. Three items with 8 threads
    // use 3 workers; no items use the calling thread alone.
    runOnThreads(std::clamp(threads, 1, std::max(count, 1)), worker);
    if (firstError) std::rethrow_exception(firstError);
}

void parallelThen(int firstCount, int secondCount, int threads, const std::function<void(int)>& first,
                  const std::function<int(int)>& released, const std::function<void(int)>& second) {
    std::mutex mutex;
    std::condition_variable changed;
    // All of these are read and written under mutex. The first list is handed out before the
    // second, and releasedCount says how many items of the second, counted from 0, may start.
    int nextFirst = 0, firstRunning = 0, nextSecond = 0, releasedCount = 0;
    bool failed = false;
    std::exception_ptr firstError;
    // Call it inside a catch block, for current_exception, and with the mutex held. It wakes the
    // waiting threads so that they see failed and leave.
    const auto fail = [&] {
        if (!firstError) firstError = std::current_exception();
        failed = true;
        changed.notify_all();
    };
    {
        std::lock_guard lock(mutex);
        // Asks with -1 what may start before any first item is done.
        releasedCount = released(-1);
    }
    auto worker = [&] {
        std::unique_lock lock(mutex);
        while (!failed) {
            if (nextFirst < firstCount) {
                const int i = nextFirst++;
                ++firstRunning;
                lock.unlock();
                try {
                    first(i);
                } catch (...) {
                    lock.lock();
                    --firstRunning;
                    fail();
                    continue;
                }
                lock.lock();
                --firstRunning;
                try {
                    // Runs in the same hold of the lock as the decrement above, so no waiter can
                    // see firstRunning at 0 with an outdated releasedCount. It also keeps calls of
                    // released from overlapping, so that function must be short and must not wait
                    // for other items.
                    releasedCount = released(i);
                } catch (...) {
                    fail();
                }
                changed.notify_all();
            } else if (nextSecond < secondCount) {
                const int k = nextSecond;
                if (k >= releasedCount) {
                    if (firstRunning == 0) {  // nothing left that could release it
                        try {
                            // Thrown and caught on the spot so that fail finds a current
                            // exception. Without this check the threads would wait forever.
                            throw std::logic_error("parallelThen: work of the second list was never released");
                        } catch (...) {
                            fail();
                        }
                        continue;
                    }
                    changed.wait(lock);
                    // Starts over after waking, because another thread may have taken item k or a
                    // failure may have come in.
                    continue;
                }
                ++nextSecond;
                lock.unlock();
                try {
                    second(k);
                } catch (...) {
                    lock.lock();
                    fail();
                    continue;
                }
                lock.lock();
            } else {
                // Both lists are handed out; items still running belong to other threads, which
                // the join waits for.
                break;
            }
        }
    };
    runOnThreads(std::clamp(threads, 1, std::max(firstCount + secondCount, 1)), worker);
    if (firstError) std::rethrow_exception(firstError);
}

}  // namespace stackalign
