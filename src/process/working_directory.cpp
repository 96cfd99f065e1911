// SPDX-License-Identifier: Apache-2.0
#include "working_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace stackalign {

// Held open rather than named: a directory that was removed, or whose path is too long to
// name, is still returned to.
DirectoryGuard::DirectoryGuard() : start_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

DirectoryGuard::~DirectoryGuard() {
    if (moved_ && start_ >= 0 && ::fchdir(start_) != 0) {
        // Nowhere else to go back to; the run's outputs are written already.
    }
    if (start_ >= 0) ::close(start_);
}

bool DirectoryGuard::enter(const std::string& directory, std::string& error) {
    std::error_code code;
    std::filesystem::current_path(directory, code);
    if (code) {
        error = code.message();
        return false;
    }
    moved_ = true;
    return true;
}

}  // namespace stackalign
