// SPDX-License-Identifier: Apache-2.0
#include "opencv_threads.h"

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace stackalign {

namespace {

thread_local int threadNumber = 0;  // 0 for every thread outside the pool

// One parallel loop: its tasks are taken one at a time by whoever is free.
struct Loop {
    int tasks = 0;
    cv::parallel::ParallelForAPI::FN_parallel_for_body_cb_t body = nullptr;
    void* data = nullptr;
    std::atomic<int> next{0};
    std::exception_ptr failure;  // the first task's exception, rethrown by the caller
    std::mutex failureMutex;

    void work() {
        for (int task = next++; task < tasks; task = next++) {
            try {
                body(task, task + 1, data);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                next = tasks;
            }
        }
    }
};

class RunThreadPool : public cv::parallel::ParallelForAPI {
public:
    ~RunThreadPool() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        std::unique_lock loopLock(loopMutex_, std::try_to_lock);
        if (!loopLock.owns_lock() || tasks <= 1 || addWorkers(tasks) == 0) {
            body(0, tasks, data);  // another loop holds the pool, or there is none: done here
            return;
        }
        Loop loop;
        loop.tasks = tasks;
        loop.body = body;
        loop.data = data;
        {
            std::lock_guard lock(mutex_);
            loop_ = &loop;
            ++generation_;
        }
        wake_.notify_all();
        loop.work();
        std::unique_lock lock(mutex_);
        loop_ = nullptr;  // workers that have not started on it yet leave it alone
        finished_.wait(lock, [&] { return busy_ == 0; });
        lock.unlock();
        if (loop.failure) std::rethrow_exception(loop.failure);
    }

    int getThreadNum() const override { return threadNumber; }
    int getNumThreads() const override { return threads_; }
    int setNumThreads(int threads) override {
        std::lock_guard lock(mutex_);
        const int previous = threads_;
        threads_ = threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        refused_ = false;
        return previous;
    }
    const char* getName() const override { return "stackalign"; }

private:
    // Starts workers up to the setting, as far as the system allows, but no more than a loop of
    // `tasks` tasks can keep busy beside its caller; returns how many there are. Workers beyond
    // a lowered setting stay idle.
    std::size_t addWorkers(int tasks) {
        std::lock_guard lock(mutex_);
        const int wanted = std::min(threads_, tasks) - 1;
        while (!refused_ && static_cast<int>(workers_.size()) < wanted) {
            try {
                workers_.emplace_back(&RunThreadPool::serve, this, static_cast<int>(workers_.size()) + 1);
            } catch (const std::system_error&) {
                refused_ = true;  // a process or memory limit: carry on with those there are
            }
        }
        return std::min(workers_.size(), static_cast<std::size_t>(std::max(threads_ - 1, 0)));
    }

    void serve(int number) {
        threadNumber = number;
        std::unique_lock lock(mutex_);
        unsigned seen = generation_;
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            Loop* loop = loop_;
            if (!loop || number >= threads_) continue;
            ++busy_;
            lock.unlock();
            loop->work();
            lock.lock();
            if (--busy_ == 0) finished_.notify_all();
        }
    }

    std::mutex loopMutex_;  // one loop at a time; a loop started meanwhile runs on its caller
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> workers_;
    Loop* loop_ = nullptr;
    unsigned generation_ = 0;
    int busy_ = 0;
    int threads_ = 1;
    bool refused_ = false;
    bool stopping_ = false;
};

}  // namespace

void useThreadsForOpenCV(int threads) {
    static std::once_flag installed;
    std::call_once(installed, [] { cv::parallel::setParallelForBackend(std::make_shared<RunThreadPool>(), false); });
    cv::setNumThreads(threads);
}

}  // namespace stackalign
