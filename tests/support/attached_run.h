// SPDX-License-Identifier: Apache-2.0
// Test support: runs of the stackalign binary with standard error on a pseudo-terminal, a pipe
// or a regular file, as a person at a terminal, a caller reading a pipe or a log file gets it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

enum class Attached { Terminal, Pipe, File };

// The terminal the tool finds: its TERM and its width in columns (0: it does not say).
struct TerminalKind {
    const char* term = "xterm";
    unsigned short columns = 0;
};

struct AttachedOptions {
    TerminalKind kind;
    std::vector<std::string> environment;  // NAME=VALUE, set for the tool alone
    bool captureOut = false;  // standard output to a file of its own, else as below
};

struct Transcript {
    int status = -1;
    std::string bytes;  // standard error as written, byte for byte
    std::string out;    // standard output, when captured
};

// Standard error on a pseudo-terminal that passes bytes through unchanged (no "\r" added
// before "\n"), on a pipe or on a regular file; standard output on the terminal too, or on
// /dev/null for the others, unless captured.
Transcript runAttached(Attached where, const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                       const AttachedOptions& options = {});

}  // namespace testsupport
