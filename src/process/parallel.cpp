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
    worker();
    for (std::thread& thread : pool) thread.join();
}

}  // namespace

void parallelFor(int count, int threads, const std::function<void(int)>& work) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstError;
    std::mutex errorMutex;
    auto worker = [&] {
        for (int i = next++; i < count && !failed; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!firstError) firstError = std::current_exception();
                failed = true;
            }
        }
    };
    runOnThreads(std::clamp(threads, 1, std::max(count, 1)), worker);
    if (firstError) std::rethrow_exception(firstError);
}

namespace {

// The shared state of parallelThen: what is taken, what is released, the first failure.
class TwoLists {
public:
    TwoLists(int firstCount, int secondCount, const std::function<void(int)>& first,
             const std::function<int(int)>& released, const std::function<void(int)>& second)
        : firstCount_(firstCount), secondCount_(secondCount), first_(first), released_(released), second_(second) {
        releasedCount_ = released_(-1);
    }

    // One thread's share: first items while any are left, then second items as they are released.
    void work() {
        std::unique_lock lock(mutex_);
        while (!firstError_) {
            if (nextFirst_ < firstCount_) {
                runFirst(lock);
            } else if (nextSecond_ >= secondCount_) {
                return;
            } else if (nextSecond_ < releasedCount_) {
                runSecond(lock);
            } else if (firstRunning_ > 0) {
                changed_.wait(lock);
            } else {
                fail(std::make_exception_ptr(std::logic_error("parallelThen: second work never released")));
            }
        }
    }

    void rethrowFailure() const {
        if (firstError_) std::rethrow_exception(firstError_);
    }

private:
    // Each runs one item without the lock and takes it again before returning.
    void runFirst(std::unique_lock<std::mutex>& lock) {
        const int i = nextFirst_++;
        ++firstRunning_;
        const std::exception_ptr error = unlocked(lock, first_, i);
        --firstRunning_;
        if (error) return fail(error);
        try {
            releasedCount_ = released_(i);
        } catch (...) {
            return fail(std::current_exception());
        }
        changed_.notify_all();
    }

    void runSecond(std::unique_lock<std::mutex>& lock) {
        const std::exception_ptr error = unlocked(lock, second_, nextSecond_++);
        if (error) fail(error);
    }

    static std::exception_ptr unlocked(std::unique_lock<std::mutex>& lock, const std::function<void(int)>& work,
                                       int index) {
        lock.unlock();
        std::exception_ptr error;
        try {
            work(index);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        return error;
    }

    void fail(std::exception_ptr error) {
        if (!firstError_) firstError_ = error;
        changed_.notify_all();
    }

    const int firstCount_, secondCount_;
    const std::function<void(int)>& first_;
    const std::function<int(int)>& released_;
    const std::function<void(int)>& second_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int nextFirst_ = 0, firstRunning_ = 0, nextSecond_ = 0, releasedCount_ = 0;
    std::exception_ptr firstError_;
};

}  // namespace

void parallelThen(int firstCount, int secondCount, int threads, const std::function<void(int)>& first,
                  const std::function<int(int)>& released, const std::function<void(int)>& second) {
    TwoLists lists(firstCount, secondCount, first, released, second);
    runOnThreads(std::clamp(threads, 1, std::max(firstCount + secondCount, 1)), [&] { lists.work(); });
    lists.rethrowFailure();
}

}  // namespace stackalign
