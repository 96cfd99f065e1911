// SPDX-License-Identifier: Apache-2.0
// Tests of the synthetic focus-stack generator: the truth convention, the exactness of the
// rendered geometry, defocus across and along the stack, determinism, files, the truth of
// resized frames and cornerError.
#include "focus_stack_generator.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// Renders small synthetic stacks and holds them against quantities worked out separately in the
// tests. smallStack gives settings that many tests start from before changing the fields they are
// about. forwardMap turns a frame's truth into the matrix that brings the frame onto frame 0;
// interiorDifference and residualShift then tell how well the two agree, in grey levels and in
// pixels. For the defocus and layer tests, the depth map decides which tiles count as near and
// far.
synth::FocusStackSettings smallStack() {
    synth::FocusStackSettings s;
    s.width = 320;
    s.height = 240;
    s.frames = 4;
    return s;
}

// Checks on the way that there is one truth for each frame and that frame 0 is the exact
// reference, with scale 1 and no shift. frames must be at least 1, as the first truth is read.
std::vector<synth::FrameTruth> truthsOf(int frames, double magnification, double jitter) {
    synth::FocusStackSettings s = smallStack();
    s.frames = frames;
    s.magnificationPerFrame = magnification;
    s.shiftJitter = jitter;
    const std::vector<synth::FrameTruth> truths = synth::focusStackTruths(s);
    EXPECT_EQ(truths.size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(truths[0].scale, 1.0);
    EXPECT_EQ(truths[0].shiftX, 0.0);
    EXPECT_EQ(truths[0].shiftY, 0.0);
    return truths;
}

// The shift is added after scaling and turning, so it counts in pixels of frame 0: with scale 0.5,
// shiftX 2.25 and no rotation, x = 10 goes to 7.25. extraShiftX puts in a known error along x.
cv::Mat forwardMap(const synth::FrameTruth& t, double extraShiftX = 0.0) {
    const double c = t.scale * std::cos(t.rotation), s = t.scale * std::sin(t.rotation);
    return (cv::Mat_<double>(2, 3) << c, -s, t.shiftX + extraShiftX, s, c, t.shiftY);
}

// Mean absolute difference of two images inside a border of the given width.
double interiorDifference(const cv::Mat& a, const cv::Mat& b, int border) {
    const cv::Rect inside(border, border, a.cols - 2 * border, a.rows - 2 * border);
    // The L1 norm sums over the channels too, so the division by area times channels gives grey
    // levels per value, comparable between grey and colour images.
    return cv::norm(a(inside), b(inside), cv::NORM_L1) / (inside.area() * a.channels());
}

// The process id keeps test processes that run at the same time apart, and leftovers under the
// same name are removed. The directory is not created here; that is left to the caller or to the
// code under test.
std::filesystem::path freshDirectory(const std::string& name) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("focus_stack_generator_test_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    return path;
}

TEST(FocusStackTruths, FrameZeroIsIdentityAndMagnificationCompoundsAboutTheCentre) {
    const std::vector<synth::FrameTruth> truths = truthsOf(6, 0.01, 0.0);
    // Pixel centres lie on whole numbers, so the middle of 320 columns is 159.5 and not 160.
    const cv::Point2d centre((320 - 1) / 2.0, (240 - 1) / 2.0);
    for (int k = 1; k < 6; ++k) {
        // Each frame is magnified by 1% over the one before, so the map back to frame 0 shrinks:
        // frame 2 has scale 1.01^-2, about 0.9803.
        EXPECT_NEAR(truths[k].scale, std::pow(1.01, -k), 1e-12) << "frame " << k;
        // Without jitter the image centre stays where it is.
        EXPECT_NEAR(truths[k].scale * centre.x + truths[k].shiftX, centre.x, 1e-9);
        EXPECT_NEAR(truths[k].scale * centre.y + truths[k].shiftY, centre.y, 1e-9);
    }
}

TEST(FocusStackTruths, JitterHasTheRequestedSpreadAndFrameZeroNone) {
    // No magnification here: it would add to the shifts the part that holds the image centre in
    // place, and the jitter could not be measured alone.
    const std::vector<synth::FrameTruth> truths = truthsOf(400, 0.0, 2.0);
    double sum = 0.0, squares = 0.0;
    for (std::size_t k = 1; k < truths.size(); ++k) {
        for (double shift : {truths[k].shiftX, truths[k].shiftY}) {
            sum += shift;
            squares += shift * shift;
        }
    }
    // 399 frames with two shifts each give 798 samples. For independent samples the standard error
    // is about 2 / sqrt(798) = 0.07 for the mean and 0.05 for the spread, so both tolerances lie
    // several standard errors out.
    const double count = 2.0 * (truths.size() - 1);
    EXPECT_NEAR(sum / count, 0.0, 0.3);
    EXPECT_NEAR(std::sqrt(squares / count), 2.0, 0.25);
}

TEST(FocusStackTruths, RejectsSettingsThatCannotBeRendered) {
    struct Case {
        const char* name;
        void (*change)(synth::FocusStackSettings&);
    };
    const Case cases[] = {
        {"tiny frame", [](synth::FocusStackSettings& s) { s.width = 8; }},
        {"no frames", [](synth::FocusStackSettings& s) { s.frames = 0; }},
        {"magnification -0.5", [](synth::FocusStackSettings& s) { s.magnificationPerFrame = -0.5; }},
        {"negative jitter", [](synth::FocusStackSettings& s) { s.shiftJitter = -1.0; }},
        {"negative blur", [](synth::FocusStackSettings& s) { s.maxBlurSigma = -1.0; }},
        {"negative noise", [](synth::FocusStackSettings& s) { s.noiseSigma = -1.0; }},
        {"shrinking far past frame 0", [](synth::FocusStackSettings& s) {
             s.frames = 60;
             s.magnificationPerFrame = -0.1;
         }},
        {"magnification jitter 0.5", [](synth::FocusStackSettings& s) { s.magnificationJitter = 0.5; }},
        {"negative rotation", [](synth::FocusStackSettings& s) { s.rotationPerFrame = -0.1; }},
        {"rotation 11 degrees", [](synth::FocusStackSettings& s) { s.rotationPerFrame = 11.0; }},
        {"flicker 1", [](synth::FocusStackSettings& s) { s.flicker = 1.0; }},
        {"vignetting 1", [](synth::FocusStackSettings& s) { s.vignetting = 1.0; }},
        {"negative tilt", [](synth::FocusStackSettings& s) { s.tilt = -0.1; }},
        {"negative contrast", [](synth::FocusStackSettings& s) { s.contrast = -0.5; }},
        {"no brightness", [](synth::FocusStackSettings& s) { s.brightness = 0.0; }},
        {"layer magnification -0.5", [](synth::FocusStackSettings& s) { s.layerMagnification = -0.5; }},
        {"layer depth past the depth range", [](synth::FocusStackSettings& s) { s.layerDepth = 1.5; }},
        {"near layer shrinking far past frame 0", [](synth::FocusStackSettings& s) {
             s.frames = 60;
             s.layerMagnification = -0.1;
         }},
        {"drifting past frame 0", [](synth::FocusStackSettings& s) { s.drift = {120.0, 0.0}; }},
        {"checkerboard of period 1", [](synth::FocusStackSettings& s) { s.checkerPeriod = 1; }},
        {"checkerboard share above 1", [](synth::FocusStackSettings& s) {
             s.checkerPeriod = 16;
             s.checkerShare = 1.5;
         }},
    };
    for (const Case& c : cases) {
        synth::FocusStackSettings s = smallStack();
        c.change(s);
        EXPECT_THROW(synth::generateFocusStack(s), std::invalid_argument) << c.name;
    }
    EXPECT_THROW(synth::renderFocusFrame(smallStack(), 4), std::out_of_range);
}

// A frame warped onto frame 0 with its true transform, as the aligner warps, shows frame 0;
// a transform off by half a pixel does not.
TEST(FocusStackGeometry, FramesWarpedWithTheirTruthMatchFrameZero) {
    for (const double rotation : {0.0, 1.5}) {
        synth::FocusStackSettings s = smallStack();
        s.magnificationPerFrame = 0.02;
        s.shiftJitter = 3.0;
        // Defocus and noise would add differences that have nothing to do with geometry.
        s.defocus = false;
        s.noiseSigma = 0.0;
        s.rotationPerFrame = rotation;
        const synth::FocusStack stack = synth::generateFocusStack(s);
        // At 2% per frame, frame 3 has scale 1.02^-3 = 0.942, so its left and right edges land
        // about 9 pixels inside frame 0 before jitter and turning are added.
        const int border = 24;  // frame k does not cover the borders of frame 0
        for (int k = 1; k < s.frames; ++k) {
            // The truth must hold a rotation exactly when one was asked for; otherwise the turning
            // pass could go by without testing any turn.
            EXPECT_EQ(stack.truths[k].rotation != 0.0, rotation != 0.0) << k;
            cv::Mat aligned, misaligned;
            // Without WARP_INVERSE_MAP, warpAffine takes the map from source to destination and
            // inverts it itself, so the forward map goes in as it is.
            cv::warpAffine(stack.frames[k], aligned, forwardMap(stack.truths[k]), stack.frames[0].size(),
                           cv::INTER_CUBIC);
            cv::warpAffine(stack.frames[k], misaligned, forwardMap(stack.truths[k], 0.5),
                           stack.frames[0].size(), cv::INTER_CUBIC);
            const double exact = interiorDifference(aligned, stack.frames[0], border);
            const double off = interiorDifference(misaligned, stack.frames[0], border);
            EXPECT_LT(exact, 2.5) << "frame " << k << " turning " << rotation;
            // Relative to the exact warp, so that a scene too smooth to show half a pixel fails
            // here instead of letting the first check pass for nothing.
            EXPECT_GT(off, 2.0 * exact) << "frame " << k << " turning " << rotation;
        }
    }
}

TEST(FocusStackTruths, LargeStepStacksStepFarButStayWithinTheirBounds) {
    const synth::FocusStackSettings s = synth::largeStepStack(800, 600, 60, 5);
    const std::vector<synth::FrameTruth> truths = synth::focusStackTruths(s);
    double largestStep = 0.0;
    for (int k = 1; k < s.frames; ++k) {
        // The ratio of neighbouring scales is 1 / (1 + m) for a magnification m. At m = -0.025 it
        // is 1 / 0.975 = 1.02564, which is why the bound is 0.0257 and not 0.025.
        const double step = std::abs(truths[k].scale / truths[k - 1].scale - 1.0);
        largestStep = std::max(largestStep, step);
        EXPECT_LE(step, 0.0257) << k;  // 2.5% either way, as a ratio of scales
        // The logarithm treats growth and shrinking alike: the scale must stay between 1 / 1.3 =
        // 0.769 and 1.3.
        EXPECT_LT(std::abs(std::log(truths[k].scale)), std::log(1.3) + 1e-9) << k;
    }
    // Without a lower bound, a stack that hardly steps at all would pass the checks above.
    EXPECT_GT(largestStep, 0.02);
}

TEST(FocusStackFrames, FlickerAndContrastChangeBrightnessAsAsked) {
    synth::FocusStackSettings s = smallStack();
    s.frames = 8;
    s.flicker = 0.15;
    s.defocus = false;
    const synth::FocusStack flickering = synth::generateFocusStack(s);
    double largest = 0.0;
    const double reference = cv::mean(flickering.frames[0])[0];
    for (int k = 1; k < s.frames; ++k) {
        const double gain = cv::mean(flickering.frames[k])[0] / reference;
        // The limit is a little wider than the flicker of 0.15, because noise and the changed view
        // also move the mean.
        EXPECT_NEAR(gain, 1.0, 0.17) << k;
        largest = std::max(largest, std::abs(gain - 1.0));
    }
    // At least one frame must differ clearly from frame 0, or a flicker setting without effect
    // would pass.
    EXPECT_GT(largest, 0.03);

    s.flicker = 0.0;
    s.noiseSigma = 0.0;
    cv::Scalar mean, faintDeviation, plainDeviation;
    cv::meanStdDev(synth::renderFocusFrame(s, 0), mean, plainDeviation);
    // The deviation is expected to follow both factors, 0.25 x 0.5 = 0.125, and the mean only the
    // brightness, near half of middle grey, 64. The second meanStdDev call overwrites mean, so the
    // check reads the faint frame.
    s.contrast = 0.25;
    s.brightness = 0.5;
    cv::meanStdDev(synth::renderFocusFrame(s, 0), mean, faintDeviation);
    EXPECT_NEAR(mean[0], 64.0, 10.0);
    EXPECT_NEAR(faintDeviation[0] / plainDeviation[0], 0.125, 0.02);
}

// Frame k's brightness against frame 0 in a block of 8x8 pixels about (x, y), for frames of one
// scene that does not move.
double blockGain(const synth::FocusStack& stack, int k, int x, int y) {
    const cv::Rect block(std::clamp(x - 4, 0, stack.frames[0].cols - 8), std::clamp(y - 4, 0, stack.frames[0].rows - 8),
                         8, 8);
    return cv::mean(stack.frames[k](block))[0] / cv::mean(stack.frames[0](block))[0];
}

// Vignetting grows along the stack to the corners' darkening asked for at the last frame, and
// leaves the centre; a tilt makes the bottom brighter or darker than the top by up to the tilt,
// the same across the row, and leaves the middle row.
TEST(FocusStackFrames, VignettingGrowsAlongTheStackAndTiltsRunFromTopToBottom) {
    synth::FocusStackSettings s = smallStack();
    s.frames = 7;
    s.magnificationPerFrame = 0.0;
    s.shiftJitter = 0.0;
    s.defocus = false;
    s.noiseSigma = 0.0;
    s.sixteenBit = true;  // levels fine enough that rounding does not hide a per cent
    s.vignetting = 0.3;
    const int right = s.width - 1, bottom = s.height - 1, cx = right / 2, cy = bottom / 2;
    const synth::FocusStack vignetted = synth::generateFocusStack(s);
    for (int k = 1; k < s.frames; ++k) {
        const double corners = 1.0 - 0.3 * k / (s.frames - 1);
        EXPECT_NEAR(blockGain(vignetted, k, cx, cy), 1.0, 0.005) << k;
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{right, 0}, std::pair{0, bottom}, std::pair{right, bottom}})
            EXPECT_NEAR(blockGain(vignetted, k, x, y), corners, 0.02) << k << " at " << x << ", " << y;
        const double edge = blockGain(vignetted, k, cx, 0);
        EXPECT_LT(edge, 1.0 - 0.2 * (1.0 - corners)) << k;
        EXPECT_GT(edge, corners + 0.2 * (1.0 - corners)) << k;
    }

    s.vignetting = 0.0;
    s.tilt = 0.1;
    const synth::FocusStack tilted = synth::generateFocusStack(s);
    double largest = 0.0;
    for (int k = 1; k < s.frames; ++k) {
        const double top = blockGain(tilted, k, cx, 0), down = blockGain(tilted, k, cx, bottom);
        EXPECT_NEAR(blockGain(tilted, k, cx, cy), 1.0, 0.005) << k;
        EXPECT_NEAR(blockGain(tilted, k, 0, 0), top, 0.005) << k;
        EXPECT_NEAR(blockGain(tilted, k, right, bottom), down, 0.005) << k;
        EXPECT_LE(std::abs(down - top), 0.1) << k;
        largest = std::max(largest, std::abs(down - top));
    }
    EXPECT_GT(largest, 0.04);
}

// The shift d for which image(x + d) best matches reference(x) inside the rectangle, by a few
// Gauss-Newton steps on the grey-level difference. warpAffine rounds positions to 1/32 pixel,
// so the result is only good to about 0.03 pixel.
cv::Point2d residualShift(const cv::Mat& reference, const cv::Mat& image, const cv::Rect& inside) {
    cv::Mat ref, gx, gy;
    reference.convertTo(ref, CV_64F);
    // The 3 x 3 Sobel kernel gives eight times the slope, so 1/8 turns gx and gy into grey levels
    // per pixel and the shift comes out in pixels.
    cv::Sobel(ref, gx, CV_64F, 1, 0, 3, 1.0 / 8);
    cv::Sobel(ref, gy, CV_64F, 0, 1, 3, 1.0 / 8);
    // Built once, from the gradients of the reference, which stays put while the image is
    // resampled. The rectangle needs texture in both directions, or this matrix is close to
    // singular.
    const cv::Matx22d normal(gx(inside).dot(gx(inside)), gx(inside).dot(gy(inside)),
                             gx(inside).dot(gy(inside)), gy(inside).dot(gy(inside)));
    // d collects the whole shift, and each step resamples the untouched image by it, so
    // interpolation blur does not build up over the steps.
    cv::Point2d d(0, 0);
    for (int step = 0; step < 6; ++step) {
        cv::Mat moved, difference;
        // With WARP_INVERSE_MAP the matrix is a lookup: output pixel x reads the image at x + d.
        const cv::Mat lookup = (cv::Mat_<double>(2, 3) << 1, 0, d.x, 0, 1, d.y);
        cv::warpAffine(image, moved, lookup, image.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP);
        moved.convertTo(moved, CV_64F);
        difference = moved(inside) - ref(inside);
        // Too bright a value where brightness rises to the right means the lookup lies too far
        // right, hence the minus signs: a difference of 2 on a slope of 4 moves d by -0.5.
        const cv::Vec2d update = normal.inv() * cv::Vec2d(-gx(inside).dot(difference),
                                                          -gy(inside).dot(difference));
        d += cv::Point2d(update[0], update[1]);
    }
    return d;
}

TEST(FocusStackGeometry, ResidualShiftOfAlignedFramesIsFarBelowAPixel) {
    synth::FocusStackSettings s = smallStack();
    s.grey = true;
    s.magnificationPerFrame = 0.02;
    s.shiftJitter = 3.0;
    s.defocus = false;
    s.noiseSigma = 0.0;
    const synth::FocusStack stack = synth::generateFocusStack(s);
    // Leaves out 32 pixels on every side of 320 x 240, clear of the borders that the shrunken
    // later frames do not cover.
    const cv::Rect inside(32, 32, 256, 176);
    for (double extra : {0.0, 0.5}) {  // 0.5: the measurement sees a known error
        for (int k = 1; k < s.frames; ++k) {
            cv::Mat aligned;
            cv::warpAffine(stack.frames[k], aligned, forwardMap(stack.truths[k], extra),
                           stack.frames[0].size(), cv::INTER_CUBIC);
            const cv::Point2d residual = residualShift(stack.frames[0], aligned, inside);
            // The extra shift moves the aligned content to the right, so the matching pixel is
            // found at x + 0.5 and the residual has the same sign as the shift.
            EXPECT_NEAR(residual.x, extra, 0.05) << "frame " << k << ", extra shift " << extra;
            EXPECT_NEAR(residual.y, 0.0, 0.05) << "frame " << k << ", extra shift " << extra;
        }
    }
}

// Sharpness of a tile: variance of its Laplacian.
double sharpness(const cv::Mat& frame, const cv::Rect& tile) {
    // The conversion needs a three-channel frame, so stacks rendered in grey cannot be measured
    // here. The float Laplacian keeps its negative values, which 8-bit pixels would cut off.
    cv::Mat grey, laplacian;
    cv::cvtColor(frame(tile), grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, laplacian, CV_32F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

// The tiles of frame 0 with the smallest and the largest mean depth.
std::pair<cv::Rect, cv::Rect> nearAndFarTiles(const cv::Mat& depth, int side) {
    std::pair<cv::Rect, cv::Rect> tiles;
    // Both start values lie outside the depth range of 0 to 1, so the first tile replaces them.
    double nearest = 2.0, farthest = -1.0;
    // Keeps one tile's width clear at each edge: with 240 rows and side 32, y runs from 32 to 160.
    // A map smaller than three sides in either direction leaves both tiles empty.
    for (int y = side; y + 2 * side <= depth.rows; y += side) {
        for (int x = side; x + 2 * side <= depth.cols; x += side) {
            const cv::Rect tile(x, y, side, side);
            const double d = cv::mean(depth(tile))[0];
            if (d < nearest) nearest = d, tiles.first = tile;
            if (d > farthest) farthest = d, tiles.second = tile;
        }
    }
    return tiles;
}

// A tile of side `side`, at least `side` inside the frame, whose depth lies within (low, high)
// everywhere within `reach` of it, as far from the frame's centre as there is; empty when none.
cv::Rect tileWithin(const cv::Mat& depth, int side, int reach, double low, double high) {
    const cv::Point2d centre((depth.cols - 1) / 2.0, (depth.rows - 1) / 2.0);
    cv::Rect best;
    double farthest = -1.0;
    // Steps of a quarter tile let tiles overlap, which finds places a plain grid would miss. side
    // must be at least 4, or the step is 0 and the loop does not end.
    for (int y = side; y + 2 * side <= depth.rows; y += side / 4) {
        for (int x = side; x + 2 * side <= depth.cols; x += side / 4) {
            const cv::Rect tile(x, y, side, side);
            // Subtracting a point moves the rectangle and adding a size grows it: a 64 pixel tile
            // at (64, 64) with reach 16 becomes 96 pixels wide at (48, 48). The intersection clips
            // it to the map.
            const cv::Rect around = (tile - cv::Point(reach, reach) + cv::Size(2 * reach, 2 * reach)) &
                                    cv::Rect(0, 0, depth.cols, depth.rows);
            double least = 0, most = 0;
            cv::minMaxLoc(depth(around), &least, &most);
            const cv::Point2d middle(x + side / 2.0, y + side / 2.0);
            // Tiles far from the centre are preferred because the layer grows about the centre:
            // its displacement is zero there and increases with distance. Of equally distant tiles
            // the first one found stays.
            if (least > low && most < high && cv::norm(middle - centre) > farthest) {
                farthest = cv::norm(middle - centre);
                best = tile;
            }
        }
    }
    return best;
}

// The near layer of frame k is magnified (1 + layerMagnification)^k times about the centre of
// frame 0 beyond where the frame's truth puts it; the far part stays with the truth. Each frame
// warped onto frame 0 by its truth, and by the truth with that magnification added, must match
// frame 0 in a far tile by the first and in a near tile by the second, and not by the other.
TEST(FocusStackLayers, NearAndFarPartsLandWhereTheirMagnificationsPutThem) {
    struct Case {
        const char* name;
        double layerMagnification;
        double rotation;  // degrees per frame, at most
    };
    const Case cases[] = {
        {"near part grows", 0.01, 0.0},
        {"near part shrinks", -0.01, 0.0},
        {"near part grows, frames turn", 0.01, 1.5},
        {"no layer", 0.0, 0.0},
    };
    for (const Case& c : cases) {
        synth::FocusStackSettings s = smallStack();
        s.width = 480;
        s.height = 320;
        s.magnificationPerFrame = 0.01;
        s.shiftJitter = 2.0;
        s.rotationPerFrame = c.rotation;
        s.defocus = false;
        s.noiseSigma = 0.0;
        s.grey = true;
        s.layerMagnification = c.layerMagnification;
        s.layerDepth = 0.5;
        const cv::Mat depth = synth::focusStackDepthMap(s);
        const int side = 64, reach = 16;  // reach: past the few pixels the near part moves
        // The margin of 0.02 keeps the tiles off the depth where the layers part: near means below
        // 0.48 and far above 0.52. The outer bounds -1 and 2 lie outside the depth range and
        // exclude nothing.
        const cv::Rect nearTile = tileWithin(depth, side, reach, -1.0, s.layerDepth - 0.02);
        const cv::Rect farTile = tileWithin(depth, side, reach, s.layerDepth + 0.02, 2.0);
        // Stops the test here, as an empty rectangle would leave nothing to measure below.
        ASSERT_FALSE(nearTile.empty()) << c.name;
        ASSERT_FALSE(farTile.empty()) << c.name;

        const synth::FocusStack stack = synth::generateFocusStack(s);
        const cv::Point2d centre((s.width - 1) / 2.0, (s.height - 1) / 2.0);
        for (int k = 1; k < s.frames; ++k) {
            const cv::Mat far = forwardMap(stack.truths[k]);
            const double growth = std::pow(1.0 + c.layerMagnification, k);
            // A layer point p shows at q = c + g (p - c) after the far map, with centre c and
            // growth g. Solved for p this is q / g + c (1 - 1 / g), so the whole matrix is divided
            // and only the last column gets an addition. In frame 3 at 1% growth, g = 1.0303 and
            // the x shift gains 239.5 x 0.0294, about 7.04.
            cv::Mat near = far / growth;
            near.at<double>(0, 2) += centre.x * (1.0 - 1.0 / growth);
            near.at<double>(1, 2) += centre.y * (1.0 - 1.0 / growth);
            cv::Mat byFar, byNear;
            cv::warpAffine(stack.frames[k], byFar, far, stack.frames[0].size(), cv::INTER_CUBIC);
            cv::warpAffine(stack.frames[k], byNear, near, stack.frames[0].size(), cv::INTER_CUBIC);
            const std::string where = std::string(c.name) + ", frame " + std::to_string(k);
            // Pairs each tile with the image warped by its own layer's map and the one warped by
            // the other's, so the same checks serve both layers.
            for (const auto& [tile, own, other] : {std::tuple{farTile, byFar, byNear}, std::tuple{nearTile, byNear, byFar}}) {
                // Within 0.1 pixel (what the measure on a tile allows), where the layers part
                // by 2 to 6 pixels.
                const cv::Point2d left = residualShift(stack.frames[0], own, tile);
                EXPECT_NEAR(left.x, 0.0, 0.1) << where;
                EXPECT_NEAR(left.y, 0.0, 0.1) << where;
                // With no layer the growth is 1 and both maps are equal, so neither image could be
                // worse than the other.
                if (c.layerMagnification != 0.0) {  // the other layer's map misses the tile
                    EXPECT_GT(interiorDifference(other(tile), stack.frames[0](tile), 0),
                              5.0 * interiorDifference(own(tile), stack.frames[0](tile), 0))
                        << where;
                }
            }
        }
    }
}

TEST(FocusStackDefocus, SharpnessSwapsBetweenNearAndFarAlongTheStack) {
    synth::FocusStackSettings s = smallStack();
    // Noise raises the variance of the Laplacian in sharp and blurred tiles alike and would
    // flatten the ratios below.
    s.noiseSigma = 0.0;
    const cv::Mat depth = synth::focusStackDepthMap(s);
    ASSERT_EQ(depth.size(), cv::Size(s.width, s.height));
    double low = 0, high = 0;
    cv::minMaxLoc(depth, &low, &high);
    EXPECT_GE(low, 0.0);
    EXPECT_LE(high, 1.0);
    const auto [nearTile, farTile] = nearAndFarTiles(depth, 32);
    // The two tiles must be at least half the depth range apart; with depths closer together, the
    // sharpness ratios below could not be expected.
    ASSERT_GT(cv::mean(depth(farTile))[0] - cv::mean(depth(nearTile))[0], 0.5);

    // The same when the near part of the scene moves as a layer of its own.
    for (const double layerMagnification : {0.0, 0.01}) {
        s.layerMagnification = layerMagnification;
        const synth::FocusStack stack = synth::generateFocusStack(s);
        const cv::Mat& first = stack.frames.front();
        const cv::Mat& last = stack.frames.back();
        // Each tile is compared with the same tile at the other end of the stack, so differences
        // in texture between the two places largely cancel out.
        EXPECT_GT(sharpness(first, nearTile), 3.0 * sharpness(last, nearTile)) << layerMagnification;
        EXPECT_GT(sharpness(last, farTile), 3.0 * sharpness(first, farTile)) << layerMagnification;
        // Across one frame: the near tile is the sharp one first, the far tile last.
        EXPECT_GT(sharpness(first, nearTile) / sharpness(first, farTile), 3.0) << layerMagnification;
        EXPECT_GT(sharpness(last, farTile) / sharpness(last, nearTile), 3.0) << layerMagnification;
    }
    s.layerMagnification = 0.0;

    // Without defocus only resampling softens the later frames a little.
    s.defocus = false;
    // Shows that the large ratios above come from defocus: the same tiles of the same scene now
    // keep their sharpness within a factor of 2.
    const synth::FocusStack sharp = synth::generateFocusStack(s);
    for (const cv::Rect& tile : {nearTile, farTile}) {
        const double ratio = sharpness(sharp.frames.front(), tile) / sharpness(sharp.frames.back(), tile);
        EXPECT_GT(ratio, 0.5);
        EXPECT_LT(ratio, 2.0);
    }
}

// Slipped frames show the scene moved by the slip and blurred over their defocus; the truths
// take every frame onto frame 0 as drawn, moved too when it slipped. Each frame warped onto
// frame 0 by its truth matches it once both are blurred alike, and not with the slip left out.
TEST(FocusStackSlips, SlippedFramesAreMovedAndBlurredAndTheTruthsFollowFrameZero) {
    synth::FocusStackSettings s = smallStack();
    s.defocus = false;
    s.noiseSigma = 0.0;
    s.magnificationPerFrame = 0.01;
    const std::vector<synth::FrameTruth> unslipped = synth::focusStackTruths(s);
    s.slippedFrames = {0, 2};
    s.slipBlur = 6.0;
    s.slipShift = {20.0, -7.0};
    const synth::FocusStack stack = synth::generateFocusStack(s);
    EXPECT_EQ(stack.truths[0].scale, 1.0);
    EXPECT_EQ(stack.truths[0].shiftX, 0.0);
    EXPECT_EQ(stack.truths[0].shiftY, 0.0);
    // Frame 1 did not slip: frame 0 did, by the slip. Frame 2 slipped as frame 0 did, by the
    // slip at its own scale.
    EXPECT_NEAR(stack.truths[1].shiftX, unslipped[1].shiftX - 20.0, 1e-9);
    EXPECT_NEAR(stack.truths[1].shiftY, unslipped[1].shiftY + 7.0, 1e-9);
    EXPECT_NEAR(stack.truths[2].shiftX, unslipped[2].shiftX - 20.0 * (1.0 - unslipped[2].scale), 1e-9);
    EXPECT_NEAR(stack.truths[2].scale, unslipped[2].scale, 1e-12);

    const int border = 40;  // frame k does not cover the borders of frame 0
    const auto slipped = [&](int k) { return k == 0 || k == 2; };
    for (int k = 1; k < s.frames; ++k) {
        cv::Mat frame = stack.frames[k].clone();
        if (!slipped(k)) cv::GaussianBlur(frame, frame, cv::Size(), s.slipBlur);
        // The truth of frame k had it slipped (or not) when it did not (or did).
        synth::FrameTruth other = unslipped[k];
        if (!slipped(k)) other.shiftX += other.scale * s.slipShift.x, other.shiftY += other.scale * s.slipShift.y;
        other.shiftX -= s.slipShift.x;
        other.shiftY -= s.slipShift.y;
        cv::Mat aligned, misaligned;
        cv::warpAffine(frame, aligned, forwardMap(stack.truths[k]), stack.frames[0].size(), cv::INTER_CUBIC);
        cv::warpAffine(frame, misaligned, forwardMap(other), stack.frames[0].size(), cv::INTER_CUBIC);
        const double exact = interiorDifference(aligned, stack.frames[0], border);
        EXPECT_LT(exact, 1.0) << "frame " << k;
        EXPECT_GT(interiorDifference(misaligned, stack.frames[0], border), 10.0 * exact) << "frame " << k;
    }
    const cv::Rect whole(border, border, s.width - 2 * border, s.height - 2 * border);
    EXPECT_GT(sharpness(stack.frames[1], whole), 20.0 * sharpness(stack.frames[0], whole));
    EXPECT_GT(sharpness(stack.frames[3], whole), 20.0 * sharpness(stack.frames[2], whole));

    for (const std::vector<int>& frames : {std::vector<int>{4}, std::vector<int>{-1}}) {
        synth::FocusStackSettings bad = s;
        bad.slippedFrames = frames;
        EXPECT_THROW(synth::focusStackTruths(bad), std::invalid_argument);
    }
    synth::FocusStackSettings negative = s;
    negative.slipBlur = -1.0;
    EXPECT_THROW(synth::focusStackTruths(negative), std::invalid_argument);
}

// A drifting stack's frame k shows the scene moved by k times the drift, at its own scale; each
// frame warped onto frame 0 by its truth matches it, and not with the drift left out.
TEST(FocusStackDrift, FramesMoveByTheDriftEachFrameAndTheTruthsFollow) {
    synth::FocusStackSettings s = smallStack();
    s.defocus = false;
    s.noiseSigma = 0.0;
    s.magnificationPerFrame = 0.01;
    const std::vector<synth::FrameTruth> still = synth::focusStackTruths(s);
    s.drift = {9.5, -4.0};
    const synth::FocusStack stack = synth::generateFocusStack(s);
    for (int k = 0; k < s.frames; ++k) {
        EXPECT_NEAR(stack.truths[k].shiftX, still[k].shiftX + k * 9.5 * still[k].scale, 1e-9) << "frame " << k;
        EXPECT_NEAR(stack.truths[k].shiftY, still[k].shiftY - k * 4.0 * still[k].scale, 1e-9) << "frame " << k;
        EXPECT_EQ(stack.truths[k].scale, still[k].scale);
        if (k == 0) continue;
        cv::Mat aligned, undrifted;
        cv::warpAffine(stack.frames[k], aligned, forwardMap(stack.truths[k]), stack.frames[0].size(), cv::INTER_CUBIC);
        cv::warpAffine(stack.frames[k], undrifted, forwardMap(still[k]), stack.frames[0].size(), cv::INTER_CUBIC);
        const double exact = interiorDifference(aligned, stack.frames[0], 40);
        EXPECT_LT(exact, 2.0) << "frame " << k;
        EXPECT_GT(interiorDifference(undrifted, stack.frames[0], 40), 10.0 * exact) << "frame " << k;
    }
}

// A periodic subject: a checkerboard of the period over the share of frame 0 asked for, squares
// of half the period at the two levels, aligned with frame 0's pixels; the rest keeps the texture.
TEST(FocusStackCheckerboard, CoversItsShareOfFrameZeroWithSquaresOfHalfThePeriod) {
    synth::FocusStackSettings s = smallStack();
    s.defocus = false;
    s.noiseSigma = 0.0;
    s.grey = true;
    s.checkerPeriod = 24;
    for (const double share : {0.3, 0.7}) {
        s.checkerShare = share;
        const cv::Mat frame = synth::renderFocusFrame(s, 0);
        int board = 0, centres = 0;
        // The centre pixels of every square (away from the band limit's smoothing of its edges):
        // dark or light as the square's parity says, where the board lies.
        for (int y = 6; y < s.height; y += 12)
            for (int x = 6; x < s.width; x += 12) {
                ++centres;
                const int level = frame.at<unsigned char>(y, x);
                const int wanted = ((x / 12 + y / 12) % 2 == 0) ? 208 : 48;
                if (std::abs(level - wanted) <= 2) ++board;
            }
        EXPECT_NEAR(board / static_cast<double>(centres), share, 0.1) << share;
    }
    synth::FocusStackSettings plain = s;
    plain.checkerPeriod = 0;
    const cv::Mat texture = synth::renderFocusFrame(plain, 0);
    s.checkerShare = 0.0;
    EXPECT_TRUE(cv::norm(synth::renderFocusFrame(s, 0), texture, cv::NORM_INF) == 0.0);
}

// Size and type are compared first because cv::norm needs arrays that match. A largest difference
// of 0 then means equality in every channel of every pixel.
bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(FocusStackDeterminism, SameSettingsGiveSamePixelsAndAnotherSeedOthers) {
    const synth::FocusStackSettings s = smallStack();
    const synth::FocusStack a = synth::generateFocusStack(s);
    const synth::FocusStack b = synth::generateFocusStack(s);
    ASSERT_EQ(a.frames.size(), 4u);
    for (int k = 0; k < s.frames; ++k) {
        EXPECT_EQ(a.frames[k].size(), cv::Size(320, 240));
        EXPECT_EQ(a.frames[k].type(), CV_8UC3);
        EXPECT_TRUE(samePixels(a.frames[k], b.frames[k])) << "frame " << k;
    }
    // A frame rendered alone must equal the one made with the whole stack, so its pixels may not
    // depend on which frames were rendered before it.
    EXPECT_TRUE(samePixels(synth::renderFocusFrame(s, 2), a.frames[2]));

    synth::FocusStackSettings other = s;
    other.seed = 2;
    const cv::Mat otherFrame = synth::renderFocusFrame(other, 0);
    // total() counts pixels and not values, so the 20 is a sum over three channels, just under 7
    // grey levels in each.
    EXPECT_GT(cv::norm(otherFrame, a.frames[0], cv::NORM_L1) / otherFrame.total(), 20.0);
    EXPECT_NE(synth::focusStackTruths(other)[1].shiftX, a.truths[1].shiftX);

    synth::FocusStackSettings grey = s;
    grey.grey = true;
    EXPECT_EQ(synth::renderFocusFrame(grey, 1).type(), CV_8UC1);
}

// The overlay stands still: over its mask's black boxes every frame shows the same pixels,
// whatever the scene does beneath; elsewhere each frame is the one drawn without it. The boxes
// are 6% of the frame, in its lower corners, and the mask is written beside the frames.
TEST(FocusStackOverlay, StandsStillOverTheMasksBoxesAndLeavesTheSceneElsewhere) {
    synth::FocusStackSettings s = smallStack();
    s.magnificationPerFrame = 0.01;
    const synth::FocusStack plain = synth::generateFocusStack(s);
    EXPECT_EQ(cv::countNonZero(synth::overlayMask(s) == 0), 0);
    s.overlay = true;
    const synth::FocusStack stamped = synth::generateFocusStack(s);
    const cv::Mat mask = synth::overlayMask(s);
    ASSERT_EQ(mask.size(), cv::Size(s.width, s.height));
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
    const double covered = 1.0 - cv::countNonZero(mask) / static_cast<double>(mask.total());
    EXPECT_NEAR(covered, 0.06, 0.005);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, s.width, s.height / 2)) == 0), 0) << "the upper half is clear";
    const cv::Mat boxes = mask == 0;
    // The pixels where two frames differ in any channel.
    const auto differing = [&](const cv::Mat& a, const cv::Mat& b) {
        cv::Mat d, most;
        cv::absdiff(a, b, d);
        cv::reduce(d.reshape(1, static_cast<int>(d.total())), most, 1, cv::REDUCE_MAX);
        return most.reshape(1, a.rows) != 0;
    };
    for (int k = 0; k < s.frames; ++k) {
        const cv::Mat changed = differing(stamped.frames[k], plain.frames[k]);
        EXPECT_EQ(cv::countNonZero(changed & ~boxes), 0) << "frame " << k << " changed outside the boxes";
        EXPECT_GT(cv::countNonZero(changed), 0.9 * cv::countNonZero(boxes)) << "frame " << k;
        EXPECT_EQ(cv::countNonZero(boxes & differing(stamped.frames[k], stamped.frames[0])), 0)
            << "frame " << k << " moved the overlay";
    }
    const std::filesystem::path directory = freshDirectory("overlay");
    synth::writeFocusStack(s, directory.string(), ".png");
    const cv::Mat written = cv::imread((directory / "overlay_mask.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(!written.empty() && cv::norm(written, mask, cv::NORM_INF) == 0.0);
    s.overlay = false;
    std::filesystem::remove_all(directory);
    synth::writeFocusStack(s, directory.string(), ".png");
    EXPECT_FALSE(std::filesystem::exists(directory / "overlay_mask.png"));
    std::filesystem::remove_all(directory);
}

TEST(FocusStackFiles, WrittenFramesAndTruthsReadBack) {
    const synth::FocusStackSettings s = smallStack();
    const synth::FocusStack stack = synth::generateFocusStack(s);
    struct Case {
        const char* extension;
        double tolerance;  // mean absolute difference
    };
    // PNG and TIFF must give back the exact pixels; JPEG is lossy and gets an allowance.
    for (const Case c : {Case{".png", 0.0}, Case{".tif", 0.0}, Case{".jpg", 5.0}}) {
        // Adding 1 to the pointer skips the dot, so ".png" names the directory with "png". Neither
        // this directory nor "nested" exists yet, so writeFocusStack has to create both levels.
        const std::filesystem::path directory = freshDirectory(c.extension + 1) / "nested";
        const std::vector<std::string> paths = synth::writeFocusStack(s, directory.string(), c.extension);
        ASSERT_EQ(paths.size(), 4u);
        EXPECT_EQ(paths[3], (directory / ("frame_0003" + std::string(c.extension))).string());
        for (int k = 0; k < s.frames; ++k) {
            const cv::Mat read = cv::imread(paths[k], cv::IMREAD_UNCHANGED);
            ASSERT_EQ(read.size(), stack.frames[k].size()) << paths[k];
            EXPECT_LE(cv::norm(read, stack.frames[k], cv::NORM_L1) / (read.total() * 3), c.tolerance)
                << paths[k];
        }
        const std::vector<synth::FrameTruth> truths = synth::readTruthFile((directory / "truth.txt").string());
        ASSERT_EQ(truths.size(), stack.truths.size());
        for (int k = 0; k < s.frames; ++k) {
            // Compared exactly: the text file must hold enough digits to bring each double back
            // unchanged.
            EXPECT_EQ(truths[k].scale, stack.truths[k].scale);
            EXPECT_EQ(truths[k].shiftX, stack.truths[k].shiftX);
            EXPECT_EQ(truths[k].shiftY, stack.truths[k].shiftY);
        }
        std::filesystem::remove_all(directory.parent_path());
    }
}

TEST(FocusStackFiles, MissingOrMalformedTruthFilesAreRejected) {
    const std::filesystem::path directory = freshDirectory("bad_truth");
    std::filesystem::create_directories(directory);
    const std::string path = (directory / "truth.txt").string();
    // The directory exists but the file does not, so this is the missing-file case.
    EXPECT_THROW(synth::readTruthFile(path), std::runtime_error);
    // In order: a missing field, a frame number left out, a stray word, a frame number that is no
    // number, a rotation with trailing characters, and a field too many.
    for (const char* text : {"0 1 0\n", "0 1 0 0\n2 1 0 0\n", "0 1 0 0 extra\n", "zero 1 0 0\n", "0 1 0 0 0.5x\n",
                             "0 1 0 0 0.5 extra\n"}) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // it is read; opening it again drops the previous case's text.
        std::ofstream(path) << text;
        EXPECT_THROW(synth::readTruthFile(path), std::runtime_error) << text;
    }
    // The fifth field, the rotation, may be left out and then reads as 0; lines with and without
    // it may be mixed in one file.
    std::ofstream(path) << "0 1 0 0\n1 0.5 2.25 -3\n2 0.5 0 0 0.015\n";
    const std::vector<synth::FrameTruth> truths = synth::readTruthFile(path);
    ASSERT_EQ(truths.size(), 3u);
    EXPECT_EQ(truths[1].scale, 0.5);
    EXPECT_EQ(truths[1].shiftX, 2.25);
    EXPECT_EQ(truths[1].shiftY, -3.0);
    EXPECT_EQ(truths[1].rotation, 0.0);
    EXPECT_EQ(truths[2].rotation, 0.015);
    std::filesystem::remove_all(directory);
}

// A frame shrunk or enlarged by cv::resize shows each scene point where the resized truth puts
// it: the centre of a smooth round spot, found in the resized frame, lands on the spot's place
// in frame 0. Without the half-pixel offsets of the pixel centres it would miss by a pixel.
TEST(ResizedFrameTruth, TakesTheResizedFramesPixelsToFrameZeroAsCvResizeMovesThem) {
    const synth::FrameTruth truth{0.98, 3.25, -1.5, 0.02};
    // The third component is 1 so that the 2x3 map adds its shift when multiplied with the point.
    const cv::Vec3d spot(101.3, 77.6, 1.0);  // in the frame
    // Float pixels keep the resized values from being rounded to whole grey levels, which would
    // disturb the centre measured below.
    cv::Mat frame(160, 240, CV_32F);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<float>(y, x) =
                static_cast<float>(std::exp(-((x - spot[0]) * (x - spot[0]) + (y - spot[1]) * (y - spot[1])) / 128.0));
    const cv::Vec2d expected = cv::Matx23d(forwardMap(truth)) * spot;
    for (const auto& [factor, interpolation] : {std::pair{0.5, cv::INTER_AREA}, {0.25, cv::INTER_AREA},
                                                {2.0, cv::INTER_LINEAR}, {3.0, cv::INTER_CUBIC}}) {
        cv::Mat resized;
        cv::resize(frame, resized, cv::Size(), factor, factor, interpolation);
        // First moments over the zeroth give the centre of mass. The spot has a sigma of 8 pixels
        // and lies more than 9 sigma from the nearest edge, so nothing noticeable is cut off.
        const cv::Moments m = cv::moments(resized);
        const cv::Vec3d found(m.m10 / m.m00, m.m01 / m.m00, 1.0);
        // Resizing takes x to (x + 0.5) f - 0.5: at factor 0.5 the spot at 101.3 is found at 50.4,
        // and the resized truth has to lead from there to the same place in frame 0.
        const cv::Vec2d shown = cv::Matx23d(forwardMap(synth::resizedFrameTruth(truth, factor))) * found;
        EXPECT_LT(cv::norm(shown - expected), 0.01) << "factor " << factor;
    }
    EXPECT_THROW(synth::resizedFrameTruth(truth, 0.0), std::invalid_argument);
}

TEST(CornerError, MeasuresWhereTheAlignedOutputShowsTheCornersOfFrameZero) {
    const cv::Size size(101, 51);  // far corner (100, 50)
    const double farCorner = std::hypot(100.0, 50.0);
    struct Case {
        const char* name;
        synth::FrameTruth truth;
        cv::Mat estimated;
        double expected;
    };
    const cv::Mat identity = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
    // An output corner is taken back through the estimate and then through the truth. With the
    // estimate scaled by 1.25, the corner at 100 shows frame pixel 80, so the error is 0.2 of the
    // distance; going the other way would give 0.25.
    const Case cases[] = {
        {"identity", {}, identity, 0.0},
        {"identity single precision", {}, cv::Mat_<float>(identity), 0.0},
        {"estimate shifted by 2", {}, (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, 0), 2.0},
        {"truth shifted by (1, -1)", {1.0, 1.0, -1.0}, identity, std::sqrt(2.0)},
        {"estimate equals truth", {0.98, 1.5, -2.0},
         (cv::Mat_<float>(2, 3) << 0.98f, 0, 1.5f, 0, 0.98f, -2.0f), 0.0},
        {"truth scaled by 0.99", {0.99, 0.0, 0.0}, identity, 0.01 * farCorner},
        {"estimate scaled by 1.25", {}, (cv::Mat_<double>(2, 3) << 1.25, 0, 0, 0, 1.25, 0),
         0.2 * farCorner},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(synth::cornerError(c.truth, c.estimated, size), c.expected, 1e-4) << c.name;
    // Only 2x3 matrices in single or double precision count as an estimate; a wrong shape and a
    // wrong element type are tried separately.
    EXPECT_THROW(synth::cornerError({}, cv::Mat::eye(3, 3, CV_64F), size), std::invalid_argument);
    EXPECT_THROW(synth::cornerError({}, cv::Mat::zeros(2, 3, CV_8U), size), std::invalid_argument);
}

}  // namespace
