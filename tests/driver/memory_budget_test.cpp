// SPDX-License-Identifier: Apache-2.0
// The run within a small memory budget (full images read again for the warp, grey working
// images in a temporary file), on one or several threads, and whenever it runs writes the same
// files.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

struct Outcome {
    int status = -1;
    std::vector<cv::Mat> transforms;
    std::vector<std::string> files;  // the output files' bytes, in index order
};

Outcome runWith(const fs::path& stackDir, const std::vector<std::string>& names, std::size_t budget, int threads,
                std::optional<unsigned> seed = 12345) {
    TempDir outputs;
    for (const auto& name : names) fs::copy_file(stackDir / name, outputs / name);
    std::vector<std::string> arguments{"stackalign"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    Outcome outcome;
    RunOptions options;
    options.memoryBudget = budget;
    options.threads = threads;
    options.transforms = &outcome.transforms;
    options.samplingSeed = seed;
    outcome.status = testsupport::runInProcess(arguments, outputs.path(), options).status;
    for (std::size_t k = 0; k < names.size(); ++k)
        outcome.files.push_back(testsupport::readBytes(outputs / ("a000" + std::to_string(k) + ".tif")));
    return outcome;
}

bool sameTransforms(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (cv::norm(a[k], b[k], cv::NORM_INF) != 0) return false;
    return true;
}

TEST(MemoryBudget, BoundedPathAndThreadCountsWriteTheSameFiles) {
    TempDir stack;
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = 6;
    std::vector<std::string> names;
    for (const auto& path : synth::writeFocusStack(settings, stack.path().string(), ".png"))
        names.push_back(fs::path(path).filename().string());

    const Outcome reference = runWith(stack.path(), names, 0, 1);
    ASSERT_EQ(reference.status, 0);
    const struct {
        std::size_t budget;
        int threads;
    } variants[] = {{0, 2}, {1, 1}, {1, 3}, {640 * 480 * 3 * 2, 2}};
    for (const auto& v : variants) {
        const Outcome other = runWith(stack.path(), names, v.budget, v.threads);
        EXPECT_EQ(other.status, 0);
        EXPECT_TRUE(sameTransforms(other.transforms, reference.transforms));
        for (std::size_t k = 0; k < names.size(); ++k)
            EXPECT_TRUE(other.files[k] == reference.files[k]) << "budget " << v.budget << " threads " << v.threads
                                                              << " output " << k;
    }
}

// Without a seed of the caller's, runs in different seconds and on different thread counts make
// the same estimates and write the same files, bridges across a black frame included.
TEST(MemoryBudget, RunsInDifferentSecondsWriteTheSameFiles) {
    TempDir stack;
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = 6;
    settings.magnificationPerFrame = 0.004;
    std::vector<std::string> names;
    for (const auto& path : synth::writeFocusStack(settings, stack.path().string(), ".png"))
        names.push_back(fs::path(path).filename().string());
    cv::imwrite((stack / names[3]).string(), cv::Mat::zeros(480, 640, CV_8UC3));

    const Outcome first = runWith(stack.path(), names, 0, 1, std::nullopt);
    for (const std::time_t started = std::time(nullptr); std::time(nullptr) == started;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Outcome second = runWith(stack.path(), names, 0, 3, std::nullopt);
    EXPECT_EQ(first.status, 1);  // the black frame
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(sameTransforms(first.transforms, second.transforms));
    for (std::size_t k = 0; k < names.size(); ++k) EXPECT_TRUE(first.files[k] == second.files[k]) << "output " << k;
}

// The grey working images of the bounded path wait in $TMPDIR, not in a fixed directory: one
// that does not exist makes the run fail, one that does takes the file and is left empty.
TEST(MemoryBudget, SpillFileIsMadeInTmpdir) {
    TempDir stack;
    TempDir spill;
    const std::vector<std::string> names = testsupport::writeShiftedViews(stack.path(), 3);
    std::vector<std::string> arguments{"stackalign"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    RunOptions options;
    options.memoryBudget = 1;
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";

    ::setenv("TMPDIR", (spill / "missing").c_str(), 1);
    const auto missing = testsupport::runInProcess(arguments, stack.path(), options);
    ::setenv("TMPDIR", spill.path().c_str(), 1);
    const auto present = testsupport::runInProcess(arguments, stack.path(), options);
    if (previous) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");

    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(testsupport::messageLines(missing.err),
              std::vector<std::string>{"stackalign: error: cannot create a temporary file: No such file or directory"});
    EXPECT_EQ(present.status, 0) << present.err;
    EXPECT_EQ(testsupport::fileNames(spill.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace stackalign
