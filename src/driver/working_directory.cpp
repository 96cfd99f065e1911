/*
 * Switches the process's working directory and goes back to the starting one when the guard is
 * destroyed.
 */
#include "working_directory.h"

#include <system_error>

namespace stackalign {

DirectoryGuard::DirectoryGuard() : start_(std::filesystem::current_path()) {}

DirectoryGuard::~DirectoryGuard() {
    if (!moved_) return;
    // An exception leaving the destructor would end the program, so a failure is dropped.
    std::error_code ignored;
    std::filesystem::current_path(start_, ignored);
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
