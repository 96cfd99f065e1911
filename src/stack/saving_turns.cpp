// SPDX-License-Identifier: Apache-2.0
#include "saving_turns.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace stackalign {

bool isShortOfSpace(const std::string& error) {
    return error == std::strerror(ENOSPC) || error == std::strerror(EDQUOT);
}

std::string SavingTurns::save(const std::function<std::string()>& save) {
    std::string error;
    bool alone = shortOfSpace_;
    if (alone) {
        std::unique_lock lock(turns_);
        error = save();
    } else {
        std::shared_lock lock(turns_);
        error = save();
    }
    if (!isShortOfSpace(error)) return error;
    shortOfSpace_ = true;
    if (alone) return error;
    // A failed save leaves nothing behind: alone, it has all the space the others left.
    std::unique_lock lock(turns_);
    return save();
}

}  // namespace stackalign
