// SPDX-License-Identifier: Apache-2.0
// Runs in the image directory and always returns to the directory the run started in.
#pragma once

#include <string>

namespace stackalign {

class DirectoryGuard {
public:
    DirectoryGuard();  // remembers the current directory, whatever its length, even if removed
    ~DirectoryGuard();  // returns to it
    DirectoryGuard(const DirectoryGuard&) = delete;
    DirectoryGuard& operator=(const DirectoryGuard&) = delete;

    // Makes directory the current one; false (and nothing changed) when it cannot be entered.
    bool enter(const std::string& directory, std::string& error);

private:
    int start_ = -1;  // the start directory, opened as a path only
    bool moved_ = false;
};

}  // namespace stackalign
