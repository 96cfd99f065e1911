// SPDX-License-Identifier: Apache-2.0
// A whole run on a generated stack in which two frames slipped far out of focus and moved by
// about a hundred pixels (a slide that slipped between two sweeps of the focus), frame 0 among
// them: the pairs across the blur are fitted only roughly, each named in a warning whose bound
// holds what the frames behind it are off, the frames that pair among themselves stay exact
// against each other, and the run ends with status 1.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <optional>
#include <string>
#include <vector>

namespace stackalign {
namespace {

using testsupport::AlignedRun;
using testsupport::alignIn;
using testsupport::fileNamesOf;
using testsupport::TempDir;

constexpr int kFrames = 14;
constexpr int kSecondSlipped = 10;

synth::FocusStackSettings slippedStack() {
    synth::FocusStackSettings s;
    s.width = 1600;
    s.height = 1200;
    s.frames = kFrames;
    s.magnificationPerFrame = 0.001;
    s.slippedFrames = {0, kSecondSlipped};
    s.slipBlur = 30.0;
    s.slipShift = {100.0, 33.0};
    return s;
}

// The bound of the warning that `later` fits `earlier` only roughly across the blur, and the
// frames the warning says share it; nothing when no such warning came.
struct RoughWarning {
    int bound = 0;
    std::string sharing;
};

std::optional<RoughWarning> roughWarning(const std::vector<std::string>& lines, const std::string& earlier,
                                         const std::string& later) {
    const std::string head = "stackalign: warning: '" + later + "' fits '" + earlier +
                             "' only roughly (one of them is far out of focus: within about ";
    const std::string tail = " px at the corners)";
    for (const std::string& line : lines) {
        if (line.rfind(head, 0) != 0) continue;
        const std::size_t end = line.find(tail, head.size());
        if (end == std::string::npos) return std::nullopt;
        return RoughWarning{std::stoi(line.substr(head.size(), end - head.size())), line.substr(end + tail.size())};
    }
    return std::nullopt;
}

// The truth of frame k onto frame `onto` (both onto frame 0, neither turning).
synth::FrameTruth truthOnto(const synth::FrameTruth& onto, const synth::FrameTruth& k) {
    return {k.scale / onto.scale, (k.shiftX - onto.shiftX) / onto.scale, (k.shiftY - onto.shiftY) / onto.scale, 0.0};
}

// The estimated map of frame k onto frame `onto`, from both maps onto frame 0.
cv::Mat mapOnto(const cv::Mat& onto, const cv::Mat& k) {
    cv::Mat back, square = cv::Mat::eye(3, 3, CV_64F), composed;
    cv::invertAffineTransform(onto, back);
    cv::Mat(k).convertTo(square(cv::Rect(0, 0, 3, 2)), CV_64F);
    back.convertTo(back, CV_64F);
    composed = back * square;
    return composed;
}

TEST(SlippedFrames, AreFittedRoughlyWithinTheBoundsTheirWarningsGive) {
    TempDir dir;
    const synth::FocusStackSettings settings = slippedStack();
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string()));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const AlignedRun run = alignIn(dir.path(), names);
    std::string warnings;
    for (const std::string& line : run.errLines)
        if (line != "Done") warnings += line + "\n";
    ASSERT_EQ(run.transforms.size(), names.size()) << warnings;
    EXPECT_EQ(run.status, 1) << warnings;

    // Frame 1 and every sharp frame after it hang on the rough fit onto frame 0; frame 10 on
    // the rough fit onto frame 9 as well.
    const std::optional<RoughWarning> first = roughWarning(run.errLines, names[0], names[1]);
    const std::optional<RoughWarning> second =
        roughWarning(run.errLines, names[kSecondSlipped - 1], names[kSecondSlipped]);
    ASSERT_TRUE(first && second) << warnings;
    EXPECT_EQ(first->sharing, ", and so do the 11 frames aligned to '" + names[1] + "'");
    EXPECT_EQ(second->sharing, "");
    const cv::Size size(settings.width, settings.height);
    for (int k = 1; k < kFrames; ++k) {
        const double error = synth::cornerError(truths[k], run.transforms[k], size);
        if (k == kSecondSlipped) {
            EXPECT_LE(error, first->bound + second->bound) << "frame " << k;
            continue;
        }
        EXPECT_LT(error, 3.0) << "frame " << k << ", warnings:\n" << warnings;
        EXPECT_LE(error, first->bound) << "frame " << k;
        // Against frame 1, as the pairs among the sharp frames place them.
        const double among = synth::cornerError(truthOnto(truths[1], truths[k]),
                                                mapOnto(run.transforms[1], run.transforms[k]), size);
        EXPECT_LT(among, 0.05) << "frame " << k;
    }
}

}  // namespace
}  // namespace stackalign
