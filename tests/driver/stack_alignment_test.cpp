// SPDX-License-Identifier: Apache-2.0
// Whole runs on generated focus stacks: every frame must land on frame 0 at the corners.
#include "focus_stack_generator.h"
#include "generated_pairs.h"
#include "in_process_run.h"
#include "output_name.h"
#include "pair_transforms.h"
#include "synth_motion.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <tuple>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::AlignedRun;
using testsupport::alignIn;
using testsupport::fileNamesOf;
using testsupport::TempDir;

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
        const cv::Mat out = cv::imread((dir / makeOutputName(static_cast<int>(k))).string(), cv::IMREAD_UNCHANGED);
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

synth::FocusStackSettings withJitter(synth::FocusStackSettings settings, double jitter) {
    settings.shiftJitter = jitter;
    return settings;
}

synth::FocusStackSettings faint(synth::FocusStackSettings settings) {
    settings.contrast = 0.25;
    settings.brightness = 0.35;
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, StackAlignment,
    testing::Values(StackCase{"FullScale", stack(1200, 800, 10, 0.002, 3), 0.1},
                    StackCase{"HalfScale", stack(3000, 2000, 10, -0.002, 4), 0.1},
                    // Neighbours about 4 px apart at the corners of small frames, where the match
                    // filter's radius is 2 px.
                    StackCase{"SmallFramesMovingFourPixels", stack(640, 480, 8, 0.003, 6), 0.1},
                    StackCase{"SmallFramesJitter1", withJitter(stack(640, 480, 8, 0.003, 1), 1.5), 0.1},
                    StackCase{"SmallFramesJitter2", withJitter(stack(640, 480, 8, 0.003, 2), 1.5), 0.1},
                    StackCase{"SmallFramesJitter5", withJitter(stack(640, 480, 8, 0.003, 5), 1.5), 0.1},
                    // Neighbours 5 px or more apart at the corners and shifts of 3 px apart: beyond
                    // the match filter's radius for most pairs.
                    StackCase{"SmallFramesBeyondTheMatchRadius", withJitter(stack(640, 480, 16, -0.008, 7), 3.0), 0.1},
                    StackCase{"LargeStepsFlickerJumpingFocus", synth::largeStepStack(800, 600, 30, 7), 0.1},
                    StackCase{"LargeStepsHalfScale", synth::largeStepStack(2400, 2000, 6, 8), 0.1},
                    StackCase{"LargeStepsFaintAndDark", faint(synth::largeStepStack(800, 600, 12, 9)), 0.1},
                    // Far wider than tall: their agreement checked on strips, at full size and, beyond
                    // 12 million pixels, at half size.
                    StackCase{"Wide12000x400", withJitter(stack(12000, 400, 3, -0.0002, 15), 3.0), 0.1},
                    StackCase{"Wide16000x800", withJitter(stack(16000, 800, 3, 0.0002, 14), 3.0), 0.1}),
    [](const testing::TestParamInfo<StackCase>& info) { return std::string(info.param.what); });

// The part of frame 0 that every frame of a stack that does not turn covers, less a margin.
cv::Rect coveredByEveryFrame(const std::vector<synth::FrameTruth>& truths, cv::Size size, int margin) {
    double left = 0.0, top = 0.0, right = size.width - 1.0, bottom = size.height - 1.0;
    for (const synth::FrameTruth& truth : truths) {
        left = std::max(left, truth.shiftX);
        top = std::max(top, truth.shiftY);
        right = std::min(right, truth.scale * (size.width - 1) + truth.shiftX);
        bottom = std::min(bottom, truth.scale * (size.height - 1) + truth.shiftY);
    }
    const int x0 = static_cast<int>(std::ceil(left)) + margin, y0 = static_cast<int>(std::ceil(top)) + margin;
    const int x1 = static_cast<int>(std::floor(right)) - margin, y1 = static_cast<int>(std::floor(bottom)) - margin;
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The written pixels, not only the transforms, follow the truth: each output shows its own
// input moved by that input's true transform (warped here in floating point), so an output
// warped with another frame's transform, a frame written in another's place or a warp that
// misreads its map shows. Neighbouring frames' transforms differ by 2.4 to 4.3 px at the corners:
// each frame warped with the one before's leaves mean differences of 7 to 18 grey levels, the
// run's own outputs 0.27 (8-bit rounding and the warp's 1/32-pixel grid).
TEST(StackAlignment, EveryOutputShowsItsInputMovedByItsTrueTransform) {
    TempDir dir;
    const auto settings = withJitter(stack(640, 480, 7, 0.004, 21), 2.0);
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const AlignedRun run = alignIn(dir.path(), names);

    ASSERT_EQ(run.status, 0);
    const cv::Size size(settings.width, settings.height);
    const cv::Rect inside = coveredByEveryFrame(truths, size, 4);
    ASSERT_GT(inside.area(), size.area() / 2);
    const cv::Mat first = cv::imread((dir / names[0]).string(), cv::IMREAD_UNCHANGED);
    const cv::Mat firstOutput = cv::imread((dir / makeOutputName(0)).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(firstOutput.size(), size);
    ASSERT_EQ(firstOutput.type(), first.type());
    EXPECT_EQ(cv::norm(firstOutput, first, cv::NORM_INF), 0.0) << "frame 0 is written as it was read";
    for (std::size_t k = 1; k < names.size(); ++k) {
        cv::Mat input, expected, output;
        cv::imread((dir / names[k]).string(), cv::IMREAD_UNCHANGED).convertTo(input, CV_32F);
        cv::warpAffine(input, expected, synth::frameToFrameZero(truths[k]), size, cv::INTER_LINEAR,
                       cv::BORDER_REFLECT_101);
        const cv::Mat written = cv::imread((dir / makeOutputName(static_cast<int>(k))).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.size(), size) << "frame " << k;
        ASSERT_EQ(written.type(), first.type()) << "frame " << k;
        written.convertTo(output, CV_32F);
        const double meanDifference = cv::norm(output(inside), expected(inside), cv::NORM_L1) /
                                      (static_cast<double>(inside.area()) * output.channels());
        EXPECT_LT(meanDifference, 1.0) << "frame " << k << ": grey levels from its input moved by its truth";
    }
}

// Stacks that turn, aligned with the similarity model. turnLast, when not 0, turns the last
// frame by that many degrees more about its centre, after the generator drew it.
struct TurningCase {
    const char* what;
    synth::FocusStackSettings settings;
    double turnLast = 0.0;
};

class TurningStackAlignment : public testing::TestWithParam<TurningCase> {};

// The truth of a frame that was turned by `turn` after it was drawn.
synth::FrameTruth afterTurn(const synth::FrameTruth& truth, const cv::Matx23d& turn) {
    const double c = std::cos(truth.rotation) * truth.scale, s = std::sin(truth.rotation) * truth.scale;
    const cv::Matx23d map(testsupport::afterTurn(cv::Mat(cv::Matx23d(c, -s, truth.shiftX, s, c, truth.shiftY)), turn));
    return {std::hypot(map(0, 0), map(1, 0)), map(0, 2), map(1, 2), std::atan2(map(1, 0), map(0, 0))};
}

TEST_P(TurningStackAlignment, EveryFrameLandsOnFrameZeroWithTheSimilarityModel) {
    const TurningCase& c = GetParam();
    TempDir dir;
    const auto names = fileNamesOf(synth::writeFocusStack(c.settings, dir.path().string(), ".png"));
    auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const cv::Size size(c.settings.width, c.settings.height);
    if (c.turnLast != 0.0) {
        const fs::path last = dir / names.back();
        cv::Matx23d turn;
        cv::imwrite(last.string(), testsupport::turnedFrame(cv::imread(last.string(), cv::IMREAD_COLOR), c.turnLast, turn));
        truths.back() = afterTurn(truths.back(), turn);
    }
    RunOptions options;
    options.motion = MotionModel::Similarity;
    const AlignedRun run = alignIn(dir.path(), names, options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errLines, std::vector<std::string>(4, "Done"));
    ASSERT_EQ(run.transforms.size(), truths.size());
    for (std::size_t k = 0; k < truths.size(); ++k)
        EXPECT_LT(synth::cornerError(truths[k], run.transforms[k], size), 0.1) << "frame " << k;
}

synth::FocusStackSettings turning(synth::FocusStackSettings settings, double degreesPerFrame) {
    settings.rotationPerFrame = degreesPerFrame;
    return settings;
}

// Three frames 4% steps apart, with the large steps' shifts and flicker.
synth::FocusStackSettings fourPerCentStep(unsigned seed) {
    synth::FocusStackSettings settings = synth::largeStepStack(800, 600, 3, seed);
    settings.magnificationJitter = 0.0;
    settings.magnificationPerFrame = 0.04;
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, TurningStackAlignment,
    testing::Values(TurningCase{"SmallSteps", turning(stack(800, 600, 10, 0.004, 10), 0.2)},
                    TurningCase{"LargeStepsFlickerJumpingFocus", turning(synth::largeStepStack(800, 600, 16, 7), 0.2)},
                    TurningCase{"LargeStepsHalfScale", turning(synth::largeStepStack(2400, 2000, 4, 8), 0.2)},
                    TurningCase{"OneDegreeAndAFourPerCentStep", fourPerCentStep(12), 1.0},
                    TurningCase{"OneDegreeTheOtherWay", fourPerCentStep(13), -1.0}),
    [](const testing::TestParamInfo<TurningCase>& info) { return std::string(info.param.what); });

TEST(StackAlignment, TurningFramesGetTheClosestScaleAndShiftWithoutWarning) {
    TempDir dir;
    synth::FocusStackSettings settings = stack(800, 600, 10, 0.004, 10);
    settings.rotationPerFrame = 0.2;
    const auto paths = synth::writeFocusStack(settings, dir.path().string(), ".jpg", 95);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const AlignedRun run = alignIn(dir.path(), fileNamesOf(paths));

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errLines, std::vector<std::string>(4, "Done"));
    ASSERT_EQ(run.transforms.size(), truths.size());
    const cv::Size size(settings.width, settings.height);
    for (std::size_t k = 1; k < truths.size(); ++k) {
        const double unexpressed = synth::cornerError(truths[k], run.transforms[k], size);
        const double modelError = synth::cornerError(synth::closestScaleShift(truths[k], size), run.transforms[k], size);
        EXPECT_LT(modelError, 0.3) << "frame " << k;
        EXPECT_LT(modelError, unexpressed) << "frame " << k;
    }
}

// A stack whose frames from frame 2 on are also turned by `degrees` and scaled by `scale`
// about the centre, which the frames' true transforms leave in place.
struct TurningPairCase {
    const char* what;
    cv::Size frameSize;
    double degrees, scale;
    int status;
    const char* warning;  // how the warning about pair (1, 2) begins, after "stackalign: warning: "
};

class OneTurningPair : public testing::TestWithParam<TurningPairCase> {};

// A pair that turned is aligned by the scale and shift closest to its motion, never left
// unmoved, and the run says what a scale and shift leave at the corners: as a plain warning
// when the images confirm the pair, as an incomplete result when they do not.
TEST_P(OneTurningPair, IsAlignedAtTheCentreAndReported) {
    const TurningPairCase& c = GetParam();
    TempDir dir;
    synth::FocusStackSettings settings = stack(c.frameSize.width, c.frameSize.height, 4, 0.003, 16);
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const cv::Point2f centre((c.frameSize.width - 1) * 0.5f, (c.frameSize.height - 1) * 0.5f);
    const cv::Mat turn = cv::getRotationMatrix2D(centre, c.degrees, c.scale);
    for (std::size_t k = 2; k < names.size(); ++k) {
        const cv::Mat frame = cv::imread((dir / names[k]).string(), cv::IMREAD_COLOR);
        cv::Mat turned;
        cv::warpAffine(frame, turned, turn, frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        cv::imwrite((dir / names[k]).string(), turned);
    }
    const AlignedRun run = alignIn(dir.path(), names);

    EXPECT_EQ(run.status, c.status);
    std::vector<std::string> warnings;
    for (const auto& line : run.errLines)
        if (line != "Done") warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(std::string("stackalign: warning: ") + c.warning, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(" px "), std::string::npos) << warnings[0];
    ASSERT_EQ(run.transforms.size(), names.size());
    for (std::size_t k = 1; k < names.size(); ++k) {
        // The turn keeps the centre in place, so there the truth holds as it stands.
        const cv::Matx23f t(run.transforms[k]);
        const synth::FrameTruth& truth = truths[k];
        const cv::Point2d estimated(t(0, 0) * centre.x + t(0, 1) * centre.y + t(0, 2), t(1, 0) * centre.x + t(1, 1) * centre.y + t(1, 2));
        const cv::Point2d expected(truth.scale * centre.x + truth.shiftX, truth.scale * centre.y + truth.shiftY);
        EXPECT_LT(cv::norm(estimated - expected), 1.0) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Turns, OneTurningPair,
    testing::Values(TurningPairCase{"Turn03Step4", {1600, 1200}, 0.3, 1.04, 0,
                                    "'frame_0002.png' turned against 'frame_0001.png': a scale and a shift leave about "},
                    TurningPairCase{"Turn1Step4", {2000, 1500}, 1.0, 1.04, 1,
                                    "'frame_0002.png' fits 'frame_0001.png' only roughly (they differ by more than a "
                                    "scale and a shift: about "}),
    [](const testing::TestParamInfo<TurningPairCase>& info) { return std::string(info.param.what); });

// A blank frame and one of another scene are each reported and taken as unmoved against the
// frame before; the frames after each are placed by pairs that skip it, without a warning.
TEST(StackAlignment, BlankAndUnrelatedFramesAreReportedAndCostOnlyThemselves) {
    TempDir dir;
    const auto settings = stack(800, 600, 7, 0.004, 12);
    auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    synth::FocusStackSettings other = settings;
    other.seed = 99;
    cv::imwrite((dir / "frame_0002.png").string(), cv::Mat(600, 800, CV_8UC3, cv::Scalar(40, 40, 40)));
    cv::imwrite((dir / "frame_0005.png").string(), synth::renderFocusFrame(other, 5));
    const AlignedRun run = alignIn(dir.path(), names);

    EXPECT_EQ(run.status, 1) << "frames left unaligned make the result incomplete";
    std::vector<std::string> warnings;
    for (const auto& line : run.errLines)
        if (line != "Done") warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& [w, a, b] : {std::tuple{0, 1, 2}, {1, 4, 5}})
        EXPECT_NE(warnings[w].find("'frame_000" + std::to_string(a) + ".png' and 'frame_000" + std::to_string(b) + ".png'"),
                  std::string::npos)
            << warnings[w];
    ASSERT_EQ(run.transforms.size(), 7u);
    EXPECT_EQ(cv::norm(run.transforms[2], run.transforms[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(run.transforms[5], run.transforms[4], cv::NORM_INF), 0.0);
    for (int k : {1, 3, 4, 6})
        EXPECT_LT(synth::cornerError(truths[k], run.transforms[k], {800, 600}), 0.1) << "frame " << k;
}

TEST(StackAlignment, BlankFrameInTheMiddleIsReportedAndEveryFrameWritten) {
    TempDir dir;
    const auto settings = stack(900, 600, 5, 0.002, 5);
    auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    cv::imwrite((dir / "frame_0002.png").string(), cv::Mat(600, 900, CV_8UC3, cv::Scalar(90, 90, 90)));
    const AlignedRun run = alignIn(dir.path(), names);

    EXPECT_EQ(run.status, 1) << "frames left unaligned make the result incomplete";
    std::vector<std::string> done, warnings;
    for (const auto& line : run.errLines) (line == "Done" ? done : warnings).push_back(line);
    EXPECT_EQ(done.size(), 4u);
    // Pairs (1, 2) and (2, 3) have nothing to match; (1, 3) places frame 3.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("'frame_0001.png' and 'frame_0002.png'"), std::string::npos) << warnings[0];
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(fs::exists(dir / ("a000" + std::to_string(k) + ".tif"))) << k;
}

// Moving every frame but frame 0 by a known amount must move each result by exactly that amount:
// the estimate may depend on the scene, never on where it started or how the frame was cut.
TEST(StackAlignment, FramesMovedByAKnownAmountMoveTheirResultsByExactlyThat) {
    TempDir plainDir, movedDir;
    const auto settings = synth::largeStepStack(800, 600, 8, 11);
    const auto names = fileNamesOf(synth::writeFocusStack(settings, plainDir.path().string(), ".png"));
    const cv::Size size(settings.width, settings.height);
    for (std::size_t k = 0; k < names.size(); ++k) {
        const cv::Mat frame = cv::imread((plainDir / names[k]).string(), cv::IMREAD_COLOR);
        cv::Mat moved = frame;
        if (k > 0)
            cv::warpAffine(frame, moved, synth::knownFrameMotion(static_cast<int>(k), size), size, cv::INTER_LINEAR,
                           cv::BORDER_REFLECT_101);
        cv::imwrite((movedDir / names[k]).string(), moved);
    }
    const AlignedRun plain = alignIn(plainDir.path(), names);
    const AlignedRun moved = alignIn(movedDir.path(), names);

    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(moved.status, 0);
    ASSERT_EQ(plain.transforms.size(), names.size());
    ASSERT_EQ(moved.transforms.size(), names.size());
    for (std::size_t k = 1; k < names.size(); ++k)
        EXPECT_LT(synth::movedCornerDistance(moved.transforms[k], synth::knownFrameMotion(static_cast<int>(k), size), plain.transforms[k],
                                      size),
                  0.1)
            << "frame " << k;
}

// Frame 0 of 800 x 100, then frames wider than the library's warp takes at once: the run
// completes, every frame is written at frame 0's size, and the wide frames are aligned to each
// other.
TEST(StackAlignment, MixedSizesUpToFramesWiderThanTheLibrarysWarpAreAllWritten) {
    TempDir dir;
    const auto settings = withJitter(stack(33000, 100, 3, 0.0002, 13), 3.0);
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const cv::Mat frame0 = cv::imread((dir / names[0]).string(), cv::IMREAD_COLOR);
    cv::imwrite((dir / names[0]).string(), frame0(cv::Rect(0, 0, 800, 100)));
    const AlignedRun run = alignIn(dir.path(), names);

    EXPECT_EQ(run.status, 1) << "a frame left unaligned makes the result incomplete";
    int done = 0;
    for (const auto& line : run.errLines) {
        if (line == "Done") ++done;
        else EXPECT_TRUE(line.find("warning: no scale and shift found between") != std::string::npos ||
                         line.find(" aligned only to ") != std::string::npos)
            << line;
    }
    EXPECT_EQ(done, 4);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(cv::imread((dir / makeOutputName(k)).string(), cv::IMREAD_UNCHANGED).size(), cv::Size(800, 100)) << k;
    ASSERT_EQ(run.transforms.size(), 3u);
    const cv::Matx23f t1(run.transforms[1]), t2(run.transforms[2]);
    const cv::Mat pair12 = pairTransform(t2(0, 0) / t1(0, 0), (t2(0, 2) - t1(0, 2)) / t1(0, 0), (t2(1, 2) - t1(1, 2)) / t1(0, 0));
    EXPECT_LT(cornerDistance(pair12, testsupport::truePair(truths[1], truths[2]), {33000, 100}), 0.1);
}

}  // namespace
}  // namespace stackalign
