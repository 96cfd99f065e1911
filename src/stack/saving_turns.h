// SPDX-License-Identifier: Apache-2.0
// Outputs saved several at a time while the disk takes them. Once a save fails for want of space
// (ENOSPC, EDQUOT), the saves go one at a time, and the one that failed is tried once more alone:
// saves in parallel on a nearly full disk each take part of the space and all fail, where one
// after the other every output that fits is written.
#pragma once

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <string>

namespace stackalign {

class SavingTurns {
public:
    // Runs save (which returns its error, empty on success) in its turn, and once more alone
    // when it fails for want of space while others were saving beside it. Safe from several
    // threads.
    std::string save(const std::function<std::string()>& save);

private:
    std::shared_mutex turns_;  // shared while there is space, exclusive once it runs short
    std::atomic<bool> shortOfSpace_{false};
};

// Whether a save's error says the disk or the user's quota is full.
bool isShortOfSpace(const std::string& error);

}  // namespace stackalign
