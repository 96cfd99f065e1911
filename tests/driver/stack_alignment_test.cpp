// Whole runs on generated focus stacks: every frame must land on frame 0 at the corners.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::linesOf;
using testsupport::TempDir;

struct AlignedRun {
    int status = -1;
    std::vector<std::string> errLines;
    std::vector<cv::Mat> transforms;
};

// Runs the library entry point inside directory on the given image names.
AlignedRun alignIn(const fs::path& directory, const std::vector<std::string>& names, RunOptions options = {}) {
    std::vector<std::string> arguments{"stackalign"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    AlignedRun run;
    options.transforms = &run.transforms;
    const auto result = testsupport::runInProcess(arguments, directory, options);
    run.status = result.status;
    run.errLines = linesOf(result.err);
    return run;
}

std::vector<std::string> fileNamesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(fs::path(path).filename().string());
    return names;
}

struct StackCase {
    const char* what;
    synth::FocusStackSettings settings;
    double maxCornerError;  // pixels of frame 0
};

class StackAlignment : public testing::TestWithParam<StackCase> {};

TEST_P(StackAlignment, EveryFrameLandsOnFrameZero) {
    const StackCase& c = GetParam();
    TempDir dir;
    const auto paths = synth::writeFocusStack(c.settings, dir.path().string(), ".jpg", 95);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const AlignedRun run = alignIn(dir.path(), fileNamesOf(paths));

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errLines, std::vector<std::string>(4, "Done"));
    ASSERT_EQ(run.transforms.size(), truths.size());
    const cv::Size size(c.settings.width, c.settings.height);
    for (std::size_t k = 0; k < truths.size(); ++k) {
        EXPECT_LT(synth::cornerError(truths[k], run.transforms[k], size), c.maxCornerError) << "frame " << k;
        const cv::Mat out = cv::imread((dir / ("a000" + std::to_string(k) + ".tif")).string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(out.size(), size) << k;
    }
}

synth::FocusStackSettings stack(int width, int height, int frames, double magnification, unsigned seed) {
    synth::FocusStackSettings settings;
    settings.width = width;
    settings.height = height;
    settings.frames = frames;
    settings.magnificationPerFrame = magnification;
    settings.shiftJitter = 1.0;
    settings.seed = seed;
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, StackAlignment,
    testing::Values(StackCase{"FullScale", stack(1200, 800, 10, 0.002, 3), 0.1},
                    StackCase{"HalfScale", stack(3000, 2000, 10, -0.002, 4), 0.1}),
    [](const testing::TestParamInfo<StackCase>& info) { return std::string(info.param.what); });

TEST(StackAlignment, BlankFrameInTheMiddleIsReportedAndEveryFrameWritten) {
    TempDir dir;
    const auto settings = stack(900, 600, 5, 0.002, 5);
    auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    cv::imwrite((dir / "frame_0002.png").string(), cv::Mat(600, 900, CV_8UC3, cv::Scalar(90, 90, 90)));
    const AlignedRun run = alignIn(dir.path(), names);

    EXPECT_EQ(run.status, 0);
    std::vector<std::string> done, warnings;
    for (const auto& line : run.errLines) (line == "Done" ? done : warnings).push_back(line);
    EXPECT_EQ(done.size(), 4u);
    ASSERT_EQ(warnings.size(), 2u) << "pairs (1, 2) and (2, 3) have nothing to match";
    EXPECT_NE(warnings[0].find("'frame_0001.png' and 'frame_0002.png'"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("'frame_0002.png' and 'frame_0003.png'"), std::string::npos) << warnings[1];
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(fs::exists(dir / ("a000" + std::to_string(k) + ".tif"))) << k;
}

}  // namespace
}  // namespace stackalign
