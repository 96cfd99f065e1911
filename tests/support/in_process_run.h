// SPDX-License-Identifier: Apache-2.0
// Test support: the library entry point run inside a directory, with both output streams
// captured and the current directory put back afterwards; and such a run on a stack of images
// that also collects their transforms.
#pragma once

#include "run_alignment.h"

#include <opencv2/core.hpp>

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

struct AlignedRun {
    int status = -1;
    std::vector<std::string> errLines;   // standard error, line by line
    std::vector<cv::Mat> transforms;     // every image's transform onto image 0
};

// Runs the library entry point inside directory on the given image names (relative to it).
AlignedRun alignIn(const std::filesystem::path& directory, const std::vector<std::string>& names,
                   stackalign::RunOptions options = {});

// The file names of paths, in the same order.
std::vector<std::string> fileNamesOf(const std::vector<std::string>& paths);

}  // namespace testsupport
