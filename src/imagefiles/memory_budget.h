// SPDX-License-Identifier: Apache-2.0
// The bytes of memory a run gives the images it holds, shared by its threads: images kept
// between reading and writing, and the work under way on others (decoding, working images,
// warping and writing). Work waits its turn until its bytes fit beside the rest; work that fits
// nowhere runs alone, which is the least any run takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace stackalign {

struct MemoryBudget {
    std::size_t limit = 0;

    // Work under way, holding its bytes of the budget until it ends (or is let go of).
    class Work {
    public:
        Work() = default;
        ~Work() { end(); }
        Work(Work&& other) noexcept;
        Work& operator=(Work&& other) noexcept;
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        void end();
        bool active() const { return budget_ != nullptr; }
        std::size_t bytes() const { return bytes_; }

    private:
        friend struct MemoryBudget;
        Work(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Waits, in turn, until bytes fit beside what is kept and the work under way, or until no
    // other work is under way; safe from several threads.
    Work admit(std::size_t bytes);

    // Keeps bytes (an image that stays until it is written) when they fit with room left for
    // `room` bytes of work under way. Returns whether they were kept.
    bool keep(std::size_t bytes, std::size_t room = 0);
    // Keeps bytes whatever the limit: memory that work under way already holds and that stays.
    void hold(std::size_t bytes);
    // Lets go of bytes kept or held.
    void release(std::size_t bytes);

    std::size_t kept() const;

private:
    void endWork(std::size_t bytes);

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t kept_ = 0;
    std::size_t underWay_ = 0;   // bytes of the work admitted and not yet ended
    int working_ = 0;            // works admitted and not yet ended
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
};

}  // namespace stackalign
