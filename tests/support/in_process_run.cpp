// SPDX-License-Identifier: Apache-2.0
#include "in_process_run.h"

#include <gtest/gtest.h>

namespace testsupport {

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
    run.directoryAfter = std::filesystem::current_path();
    std::filesystem::current_path(start);
    return run;
}

}  // namespace testsupport
