// SPDX-License-Identifier: Apache-2.0
#include "memory_budget.h"

#include <algorithm>
#include <utility>

namespace stackalign {

MemoryBudget::Work::Work(Work&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Work& MemoryBudget::Work::operator=(Work&& other) noexcept {
    if (this != &other) {
        end();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void MemoryBudget::Work::end() {
    if (budget_) std::exchange(budget_, nullptr)->endWork(bytes_);
    bytes_ = 0;
}

// Tickets are served in the order they were drawn, so that work too large to share the budget
// is not passed over by smaller work again and again: it waits until the work before it ends.
MemoryBudget::Work MemoryBudget::admit(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] {
        return ticket == serving_ && (working_ == 0 || (kept_ + underWay_ <= limit && bytes <= limit - kept_ - underWay_));
    });
    ++serving_;
    underWay_ += bytes;
    ++working_;
    turn_.notify_all();
    return Work(this, bytes);
}

bool MemoryBudget::keep(std::size_t bytes, std::size_t room) {
    std::lock_guard lock(mutex_);
    if (room > limit || bytes > limit - room || kept_ > limit - room - bytes) return false;
    kept_ += bytes;
    return true;
}

void MemoryBudget::hold(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    kept_ += bytes;
}

void MemoryBudget::release(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        kept_ -= std::min(bytes, kept_);
    }
    turn_.notify_all();
}

std::size_t MemoryBudget::kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

void MemoryBudget::endWork(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        underWay_ -= bytes;
        --working_;
    }
    turn_.notify_all();
}

}  // namespace stackalign
