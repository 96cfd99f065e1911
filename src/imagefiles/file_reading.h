// SPDX-License-Identifier: Apache-2.0
// A file that the user names read whole, to at most a given number of bytes: a regular file, or a
// FIFO or a character device (a pipe of process substitution, /dev/stdin) read until it ends.
// Anything else, or a file larger than the limit, is refused with the reason.
#pragma once

#include <cstddef>
#include <string>

namespace stackalign {

struct FileText {
    std::string text;
    std::string reason;     // why the file could not be read (the system's reason); empty on success
    bool tooLarge = false;  // it holds more than the limit (reason and text are then empty)
};

// Reads path (relative to the current directory, or absolute).
FileText readWholeFile(const std::string& path, std::size_t limit);

}  // namespace stackalign
