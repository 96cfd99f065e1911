// SPDX-License-Identifier: Apache-2.0
// Whole runs on generated stacks with one bad frame (or two neighbouring ones) in the middle: a
// black frame, a frame written at half its size, frames blurred until almost no detail is left.
// The frames after the bad ones must still land on frame 0.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "output_name.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::AlignedRun;
using testsupport::alignIn;
using testsupport::fileNamesOf;
using testsupport::TempDir;

enum class Spoil {
    Black,     // every pixel 0, as a flash that did not fire
    HalfSize,  // written at half its width and height
    Blurred,   // blurred by a Gaussian of 25 px, almost no detail left
};

cv::Mat spoiled(const cv::Mat& frame, Spoil spoil) {
    cv::Mat out;
    switch (spoil) {
    case Spoil::Black: return cv::Mat::zeros(frame.size(), frame.type());
    case Spoil::HalfSize: cv::resize(frame, out, cv::Size(), 0.5, 0.5, cv::INTER_AREA); return out;
    case Spoil::Blurred: cv::GaussianBlur(frame, out, cv::Size(), 25.0); return out;
    }
    return out;
}

// Where the spoiled frame's pixels lie in frame 0.
synth::FrameTruth spoiledTruth(const synth::FrameTruth& truth, Spoil spoil) {
    return spoil == Spoil::HalfSize ? synth::resizedFrameTruth(truth, 0.5) : truth;
}

struct BadFrameCase {
    const char* what;
    synth::FocusStackSettings settings;
    Spoil spoil;
    std::vector<int> bad;  // the frames spoiled
};

void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.what; }

class BadFramesInTheMiddle : public testing::TestWithParam<BadFrameCase> {};

// Every other frame lands within a pixel of its truth at the corners. A bad frame either lands
// there too or the run warns about it by name and ends with status 1 (an incomplete result).
TEST_P(BadFramesInTheMiddle, LeaveTheOtherFramesOnFrameZero) {
    const BadFrameCase& c = GetParam();
    TempDir dir;
    const auto names = fileNamesOf(synth::writeFocusStack(c.settings, dir.path().string(), ".png"));
    auto truths = synth::readTruthFile((dir / "truth.txt").string());
    for (int b : c.bad) {
        const fs::path path = dir / names[b];
        cv::imwrite(path.string(), spoiled(cv::imread(path.string(), cv::IMREAD_COLOR), c.spoil));
        truths[b] = spoiledTruth(truths[b], c.spoil);
    }
    const AlignedRun run = alignIn(dir.path(), names);

    std::string warnings;
    for (const auto& line : run.errLines)
        if (line != "Done") warnings += line + "\n";
    ASSERT_EQ(run.transforms.size(), names.size()) << warnings;
    const cv::Size size(c.settings.width, c.settings.height);
    for (std::size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(cv::imread((dir / makeOutputName(static_cast<int>(k))).string(), cv::IMREAD_UNCHANGED).size(), size)
            << "frame " << k;
        const double error = synth::cornerError(truths[k], run.transforms[k], size);
        const bool isBad = std::find(c.bad.begin(), c.bad.end(), static_cast<int>(k)) != c.bad.end();
        if (!isBad) {
            EXPECT_LT(error, 1.0) << "frame " << k << ", status " << run.status << ", warnings:\n" << warnings;
        } else if (error >= 1.0) {
            const bool warned = std::any_of(run.errLines.begin(), run.errLines.end(), [&](const std::string& line) {
                return line.rfind("stackalign: warning: ", 0) == 0 && line.find(names[k]) != std::string::npos;
            });
            EXPECT_TRUE(warned) << "bad frame " << k << " is " << error << " px off and not named in:\n" << warnings;
            EXPECT_EQ(run.status, 1) << "bad frame " << k << " is " << error << " px off";
        }
    }
}

synth::FocusStackSettings stack(int frames, double magnification, double jitter, unsigned seed) {
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = frames;
    settings.magnificationPerFrame = magnification;
    settings.shiftJitter = jitter;
    settings.seed = seed;
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, BadFramesInTheMiddle,
    testing::Values(BadFrameCase{"BlackFrame", stack(7, 0.004, 1.5, 31), Spoil::Black, {3}},
                    BadFrameCase{"HalfSizeFrame", stack(7, 0.004, 1.5, 32), Spoil::HalfSize, {3}},
                    // A slide under a microscope that moves a little between shots, two shots
                    // far out of focus.
                    BadFrameCase{"MicroscopeTwoBlurredFrames", stack(14, 0.001, 1.0, 33), Spoil::Blurred, {6, 7}}),
    [](const testing::TestParamInfo<BadFrameCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
