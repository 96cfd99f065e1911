// SPDX-License-Identifier: Apache-2.0
// Test support: the library entry point run inside a directory, with both output streams
// captured and the current directory put back afterwards.
#pragma once

#include "run_alignment.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct InProcessRun {
    int status = -1;
    std::string out;
    std::string err;
    std::filesystem::path directoryAfter;  // the current directory when the run returned
};

// arguments include the program name.
InProcessRun runInProcess(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                          const stackalign::RunOptions& options = {});

}  // namespace testsupport
