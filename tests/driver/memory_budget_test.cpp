// SPDX-License-Identifier: Apache-2.0
// The run within a small memory budget (full images read again for the warp, grey working
// images in a temporary file), on one or several threads, and whenever it runs writes the same
// files; small files of huge frames within the budget, whatever their headers declare.
#include "costly_files.h"
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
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

// ---- small files of huge frames ----

struct CostlyCase {
    const char* what;
    std::function<std::vector<std::string>(const fs::path&)> write;  // the frames, by name
    std::string settings;
    int status;
    std::vector<std::string> messages;
    long peakMebibytes;  // the run stays within this: its budget (or its largest frame's work)
                         // and the run's own memory, some 100 MiB
};

void PrintTo(const CostlyCase& c, std::ostream* os) { *os << c.what; }

std::vector<std::string> bilevelCopies(const fs::path& dir, int count, cv::Size size) {
    std::vector<std::string> names;
    for (int k = 0; k < count; ++k) {
        names.push_back("b" + std::to_string(k) + ".tif");
        testsupport::writeBilevelTiff(dir / names.back(), size, 100);
    }
    return names;
}

std::string damagedJpeg(const std::string& name) {
    return "stackalign: warning: '" + name +
           "' is damaged (Corrupt JPEG data: premature end of data segment); it is aligned as far as it could be "
           "decoded";
}

std::string unmoved(const std::string& earlier, const std::string& later) {
    return "stackalign: warning: no scale and shift found between '" + earlier + "' and '" + later + "'; '" + later +
           "' is taken as unmoved against '" + earlier + "'";
}

const CostlyCase kCostly[] = {
    // 18 KB each, 25 megapixels: some 170 MiB to decode, two at a time within 400 MiB.
    {"BilevelTiffCopiesShareTheBudget",
     [](const fs::path& dir) { return bilevelCopies(dir, 6, {5000, 5000}); },
     "STACKALIGN_MEMORY=400M STACKALIGN_THREADS=6", 0, {}, 500},
    // 2 KB each, declaring 36 megapixels: some 100 MiB each to decode, 200 to warp and write.
    {"TruncatedJpegCopiesShareTheBudget",
     [](const fs::path& dir) {
         std::vector<std::string> names;
         for (int k = 0; k < 6; ++k) {
             names.push_back("t" + std::to_string(k) + ".jpg");
             testsupport::writeBytes(dir / names.back(), testsupport::truncatedJpegClaiming({6000, 6000}));
         }
         return names;
     },
     "STACKALIGN_MEMORY=300M STACKALIGN_THREADS=6", 1,
     {damagedJpeg("t0.jpg"), damagedJpeg("t1.jpg"), damagedJpeg("t2.jpg"), damagedJpeg("t3.jpg"),
      damagedJpeg("t4.jpg"), damagedJpeg("t5.jpg"), unmoved("t0.jpg", "t1.jpg"), unmoved("t1.jpg", "t2.jpg"),
      unmoved("t2.jpg", "t3.jpg"), unmoved("t3.jpg", "t4.jpg"), unmoved("t4.jpg", "t5.jpg")},
     400},
    // 64 megapixels after frames of 320x240: decoded (some 440 MiB), then worked on reduced to
    // the 12 million pixels frame 0's working scale may keep.
    {"FrameTooLargeForTheWorkingScaleIsWorkedOnReduced",
     [](const fs::path& dir) {
         std::vector<std::string> names = testsupport::writeShiftedViews(dir, 3);
         names.push_back("big.tif");
         testsupport::writeBilevelTiff(dir / names.back(), {8000, 8000}, 100);
         return names;
     },
     "STACKALIGN_THREADS=2", 1,
     {"stackalign: warning: 'big.tif' (8000x8000) is too large to work on at the scale of 'p0.png' (320x240): it is "
      "aligned and warped from a copy reduced to 3464x3464, with less of its detail",
      unmoved("p2.png", "big.tif")},
     650},
    // 36 megapixels each, some 240 MiB to decode: beyond a budget of 100 MiB, one at a time.
    {"FramesBeyondTheBudgetAreWorkedOnAlone",
     [](const fs::path& dir) { return bilevelCopies(dir, 3, {6000, 6000}); },
     "STACKALIGN_MEMORY=100M STACKALIGN_THREADS=3", 0,
     {"stackalign: warning: 'b0.tif' and 2 more frames take up to about 240 MiB each to read, or to warp and write, "
      "more than the memory budget of 100 MiB: each is worked on alone, beyond the budget"},
     400},
};

class CostlyFrames : public testing::TestWithParam<CostlyCase> {};

TEST_P(CostlyFrames, StayWithinTheBudgetAndAreSaidSo) {
    const CostlyCase& c = GetParam();
    TempDir dir;
    const std::vector<std::string> names = c.write(dir.path());
    const testsupport::ToolRun run =
        testsupport::runToolInShell("export " + c.settings + "; exec \"$@\"", names, dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(testsupport::messageLines(run.err), c.messages);
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string output = "a000" + std::to_string(k) + ".tif";
        EXPECT_TRUE(fs::exists(dir / output)) << output;
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory is resident too: the peak is measured in the Release build";
#endif
    EXPECT_LE(run.peakKibibytes, c.peakMebibytes * 1024) << "peak resident memory, KiB";
}

INSTANTIATE_TEST_SUITE_P(Files, CostlyFrames, testing::ValuesIn(kCostly),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
