// SPDX-License-Identifier: Apache-2.0
// The outputs of STACKALIGN_ALPHA=valid blended by enfuse, as focus stackers call it: where a
// frame does not reach, the blend takes nothing of the border reflected beyond its edge, and
// is the blend of the frames warped by their truth with the truth's footprints as masks; the
// same outputs without the alpha leave ghosts of those borders in the blend.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "output_name.h"
#include "synth_motion.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr int kFrames = 6;
constexpr double kFrameZeroBlur = 4.0;  // frame 0 out of focus: its margins lose to any sharp copy

synth::FocusStackSettings stack() {
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = kFrames;
    settings.magnificationPerFrame = 0.01;
    settings.shiftJitter = 4.0;
    settings.defocus = false;  // every frame sharp up to its edges, frame 0 blurred below
    settings.seed = 23;
    return settings;
}

// The frames as frame_k.png, frame 0 out of focus, so that where only frame 0 reaches, a blend
// that takes the sharpest pixels takes any sharp copy of another frame's edge instead.
std::vector<cv::Mat> writeFrames(const synth::FocusStackSettings& settings, const fs::path& dir,
                                 std::vector<std::string>& names) {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < settings.frames; ++k) {
        frames.push_back(synth::renderFocusFrame(settings, k));
        if (k == 0) cv::GaussianBlur(frames[0], frames[0], {0, 0}, kFrameZeroBlur);
        names.push_back("frame_" + std::to_string(k) + ".png");
        cv::imwrite((dir / names.back()).string(), frames.back());
    }
    return frames;
}

// Frame k warped by its truth as the tool warps it, with an alpha that is opaque where the
// truth puts the output pixel within the frame's outermost pixel centres, as BGRA.
cv::Mat truthWarped(const cv::Mat& frame, const synth::FrameTruth& truth) {
    const cv::Matx23d forward = synth::frameToFrameZero(truth);
    cv::Mat warped, bgra;
    cv::warpAffine(frame, warped, forward, frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    cv::cvtColor(warped, bgra, cv::COLOR_BGR2BGRA);
    cv::Matx23d back;
    cv::invertAffineTransform(forward, back);
    for (int y = 0; y < bgra.rows; ++y)
        for (int x = 0; x < bgra.cols; ++x) {
            const cv::Vec2d q = back * cv::Vec3d(x, y, 1.0);
            const bool inside = q[0] >= 0 && q[0] <= frame.cols - 1 && q[1] >= 0 && q[1] <= frame.rows - 1;
            if (!inside) bgra.at<cv::Vec4b>(y, x)[3] = 0;
        }
    return bgra;
}

// enfuse's blend of the files in dir (relative to it), as focus stackers call it.
cv::Mat blend(const fs::path& dir, const std::vector<std::string>& files) {
    std::vector<std::string> argv{"enfuse", "--exposure-weight=0", "--saturation-weight=0", "--contrast-weight=1",
                                  "--hard-mask", "-o", "blend.tif"};
    argv.insert(argv.end(), files.begin(), files.end());
    const testsupport::ToolRun run = testsupport::runProgram(argv, dir);
    EXPECT_EQ(run.status, 0) << "enfuse (Debian package enfuse) must run: " << run.err;
    return cv::imread((dir / "blend.tif").string(), cv::IMREAD_COLOR);
}

// 255 where some frame does not reach by its truth: where a blend may show a reflected border.
cv::Mat notReachedByAll(const std::vector<cv::Mat>& warped) {
    cv::Mat some(warped[0].size(), CV_8U, cv::Scalar(0));
    for (const cv::Mat& bgra : warped) {
        cv::Mat alpha;
        cv::extractChannel(bgra, alpha, 3);
        some |= alpha == 0;
    }
    return some;
}

// Per pixel, the largest difference over the three channels.
cv::Mat largestDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat difference, channels[3], largest;
    cv::absdiff(a, b, difference);
    cv::split(difference, channels);
    largest = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    return largest;
}

// How a blend's margins differ from the truth's blend: over them, the largest difference and the
// shares of pixels more than kCloseLevels and more than kGhostLevels off. Where the masks of
// two frames meet, a blend's seams move with its frames' edges by up to a pixel, a few grey
// levels on a pixel or two; a reflected border taken for detail is as far off as its sharp
// texture is from frame 0's blur.
constexpr int kCloseLevels = 8;
constexpr int kGhostLevels = 32;
constexpr double kFewBeyondClose = 0.005;
constexpr double kManyGhosts = 0.2;

struct Comparison {
    double largest = 0;
    double beyondClose = 0, ghosts = 0;
};

Comparison compare(const cv::Mat& blended, const cv::Mat& truth, const cv::Mat& margins) {
    Comparison comparison;
    if (blended.size() != truth.size()) return {255, 1, 1};
    const cv::Mat difference = largestDifference(blended, truth);
    cv::minMaxLoc(difference, nullptr, &comparison.largest, nullptr, nullptr, margins);
    const double pixels = cv::countNonZero(margins);
    comparison.beyondClose = cv::countNonZero((difference > kCloseLevels) & margins) / pixels;
    comparison.ghosts = cv::countNonZero((difference > kGhostLevels) & margins) / pixels;
    return comparison;
}

TEST(EnfuseBlend, TakesNothingFromBeyondAFramesEdgeWithTheAlphaAndShowsGhostsWithout) {
    TempDir dir;
    const synth::FocusStackSettings settings = stack();
    const std::vector<synth::FrameTruth> truths = synth::focusStackTruths(settings);
    std::vector<std::string> names;
    const std::vector<cv::Mat> frames = writeFrames(settings, dir.path(), names);

    std::vector<cv::Mat> warped;
    std::vector<std::string> truthFiles, outputs;
    fs::create_directories(dir / "truth");
    for (int k = 0; k < kFrames; ++k) {
        warped.push_back(truthWarped(frames[k], truths[k]));
        truthFiles.push_back(makeOutputName(k));
        cv::imwrite((dir / "truth" / truthFiles.back()).string(), warped.back());
        outputs.push_back(makeOutputName(k));
    }
    const cv::Mat margins = notReachedByAll(warped);
    ASSERT_GT(cv::countNonZero(margins), 5000) << "the frames leave margins to blend";

    for (const std::string folder : {"alpha", "plain"}) {
        fs::create_directories(dir / folder);
        const std::string alpha = folder == std::string("alpha") ? " STACKALIGN_ALPHA=valid" : "";
        const auto run = testsupport::runToolInShell("export STACKALIGN_OUTPUT=" + std::string(folder) + alpha +
                                                         "; exec \"$@\"",
                                                     names, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
    }
    const cv::Mat truth = blend(dir / "truth", truthFiles);
    const Comparison withAlpha = compare(blend(dir / "alpha", outputs), truth, margins);
    const Comparison without = compare(blend(dir / "plain", outputs), truth, margins);
    EXPECT_LE(withAlpha.largest, kGhostLevels) << "a pixel of the margins taken from a reflected border";
    EXPECT_LT(withAlpha.beyondClose, kFewBeyondClose);
    EXPECT_GT(without.ghosts, kManyGhosts) << "without the alpha, the reflected borders show as ghosts";
}

}  // namespace
}  // namespace stackalign
