// SPDX-License-Identifier: Apache-2.0
#include "in_process_run.h"

#include "tool_runner.h"

#include <gtest/gtest.h>

namespace testsupport {

// Calls the library entry point within the test process instead of starting the binary. GoogleTest
// captures both output streams around the call, and the process-wide current directory is switched
// before it and restored after it. alignIn builds on runInProcess: it puts the program name before
// the image names and gives the run a place to leave its transforms.
InProcessRun runInProcess(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                          const stackalign::RunOptions& options) {
    const std::filesystem::path start = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    InProcessRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.status = stackalign::runAlignment(arguments, options);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    // Read before the switch back, so a test can tell whether the run itself changed the current
    // directory.
    run.directoryAfter = std::filesystem::current_path();
    std::filesystem::current_path(start);
    return run;
}

AlignedRun alignIn(const std::filesystem::path& directory, const std::vector<std::string>& names,
                   stackalign::RunOptions options) {
    std::vector<std::string> arguments{"stackalign"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    AlignedRun run;
    // Replaces a transforms pointer set by the caller; run outlives the call, so the pointer stays
    // valid throughout it.
    options.transforms = &run.transforms;
    const InProcessRun result = runInProcess(arguments, directory, options);
    run.status = result.status;
    run.errLines = linesOf(result.err);
    return run;
}

std::vector<std::string> fileNamesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(std::filesystem::path(path).filename().string());
    return names;
}

}  // namespace testsupport
