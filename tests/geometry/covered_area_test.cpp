// SPDX-License-Identifier: Apache-2.0
// The covered area of frames turned by any angle: the largest rectangle of whole pixels that
// every frame fills from its own input, against a pixel-by-pixel count of the same frames; and
// the columns one frame fills so, against the same count and against what the warp reads.
#include "covered_area.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <optional>

namespace stackalign {
namespace {

constexpr double kRounding = 1.0 / 64.0;  // the warp's positions are rounded to 1/32 pixel
const cv::Size kFrame(400, 300);          // 4:3, as cameras make them

// Frame 0 unmoved and one frame turned by `degrees` about the frame's centre, scaled by `scale`
// and then shifted by `shift`.
std::vector<cv::Mat> framesTurnedBy(double degrees, double scale, cv::Point2d shift) {
    const cv::Point2d centre((kFrame.width - 1) / 2.0, (kFrame.height - 1) / 2.0);
    cv::Mat turned = cv::getRotationMatrix2D(centre, -degrees, scale);  // y down: clockwise
    turned.at<double>(0, 2) += shift.x;
    turned.at<double>(1, 2) += shift.y;
    cv::Mat identity = cv::Mat::eye(2, 3, CV_32F), turnedSingle;
    turned.convertTo(turnedSingle, CV_32F);
    return {identity, turnedSingle};
}

// 255 where every frame's input position, found pixel by pixel, lies within its pixel centres.
cv::Mat filledByAll(const std::vector<cv::Mat>& transforms) {
    cv::Mat filled(kFrame, CV_8U, cv::Scalar(255));
    for (const cv::Mat& transform : transforms) {
        cv::Matx23d inverse;
        cv::invertAffineTransform(cv::Matx23d(transform), inverse);
        for (int y = 0; y < kFrame.height; ++y)
            for (int x = 0; x < kFrame.width; ++x) {
                const double u = inverse(0, 0) * x + inverse(0, 1) * y + inverse(0, 2);
                const double v = inverse(1, 0) * x + inverse(1, 1) * y + inverse(1, 2);
                const bool inside = u >= -kRounding && u <= kFrame.width - 1 + kRounding && v >= -kRounding &&
                                    v <= kFrame.height - 1 + kRounding;
                if (!inside) filled.at<uchar>(y, x) = 0;
            }
    }
    return filled;
}

// The area of the largest all-filled rectangle, by the histogram of filled runs above each row.
int largestFilledArea(const cv::Mat& filled) {
    std::vector<int> runs(static_cast<std::size_t>(filled.cols), 0);
    int best = 0;
    for (int y = 0; y < filled.rows; ++y) {
        for (int x = 0; x < filled.cols; ++x) runs[x] = filled.at<uchar>(y, x) ? runs[x] + 1 : 0;
        for (int x = 0; x < filled.cols; ++x) {
            int lowest = runs[x];
            for (int right = x; right < filled.cols && lowest > 0; ++right) {
                lowest = std::min(lowest, runs[right]);
                best = std::max(best, lowest * (right - x + 1));
            }
        }
    }
    return best;
}

struct TurnCase {
    const char* what;
    double degrees, scale;
    cv::Point2d shift;
    std::optional<cv::Rect> known;  // where the answer is plain by symmetry
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.what; }

class TurnedFrames : public testing::TestWithParam<TurnCase> {};

TEST_P(TurnedFrames, CoverTheLargestRectangleTheyAllFill) {
    const TurnCase& c = GetParam();
    const std::vector<cv::Mat> transforms = framesTurnedBy(c.degrees, c.scale, c.shift);
    const cv::Rect covered = coveredArea(transforms, {kFrame, kFrame}, kFrame);
    const cv::Mat filled = filledByAll(transforms);
    ASSERT_FALSE(covered.empty());
    ASSERT_EQ(covered & cv::Rect({0, 0}, kFrame), covered);
    EXPECT_EQ(cv::countNonZero(filled(covered)), covered.area()) << covered << " holds a pixel not filled by all";
    EXPECT_EQ(covered.area(), largestFilledArea(filled)) << covered;
    if (c.known) {
        EXPECT_EQ(covered, *c.known);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Angles, TurnedFrames,
    testing::Values(TurnCase{"Unturned", 0, 1, {0, 0}, cv::Rect(0, 0, 400, 300)},
                    TurnCase{"UnturnedShifted", 0, 1, {7.5, -3.25}, cv::Rect(8, 0, 392, 296)},
                    TurnCase{"Turned20", 20, 1, {0, 0}, std::nullopt},
                    TurnCase{"Turned37ScaledAndShifted", 37, 1.02, {6, -4}, std::nullopt},
                    TurnCase{"Turned45", 45, 1, {0, 0}, std::nullopt},
                    // the turned frame stands 300 wide and 400 high about the centre
                    TurnCase{"Turned90", 90, 1, {0, 0}, cv::Rect(50, 0, 300, 300)},
                    TurnCase{"Turned180", 180, 1, {0, 0}, cv::Rect(0, 0, 400, 300)}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CoveredArea, IsEmptyWhenTheFramesShareNoPixel) {
    const std::vector<cv::Mat> transforms = framesTurnedBy(30, 1, {500, 0});
    EXPECT_EQ(coveredArea(transforms, {kFrame, kFrame}, kFrame), cv::Rect());
}

// One frame's columns filled from its input, as a mask of frame 0: 255 where filled.
cv::Mat maskOf(const OpaqueColumns& columns, cv::Size size) {
    cv::Mat mask(size, CV_8U, cv::Scalar(0));
    for (int y = 0; y < size.height; ++y)
        if (!columns[y].empty()) mask.row(y).colRange(columns[y]).setTo(255);
    return mask;
}

// How much of each output pixel's weight (in 65535ths) the library's bilinear warp takes from
// beyond the input's edge: the warp of an all-white 16-bit input with black beyond its edge.
cv::Mat weightFromBeyond(const cv::Mat& transform, cv::Size input, cv::Size output) {
    const cv::Mat white(input, CV_16U, cv::Scalar(65535));
    cv::Mat warped;
    cv::warpAffine(white, warped, transform, output, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    return 65535 - warped;
}

struct FootprintCase {
    const char* what;
    cv::Matx23f transform;
    cv::Size input;
};

// Scales and shifts as the placement makes them, turns, inputs larger and smaller than frame 0.
const FootprintCase kFootprints[] = {
    {"unmoved", {1, 0, 0, 0, 1, 0}, kFrame},
    {"ten columns to the right", {1, 0, 10, 0, 1, 0}, kFrame},
    {"shifted by fractions", {1, 0, -3.3f, 0, 1, 6.71f}, kFrame},
    {"magnified and shifted", {0.987f, 0, 4.17f, 0, 0.987f, -1.55f}, kFrame},
    {"shrunk about the centre", {1.013f, 0, -2.6f, 0, 1.013f, -1.94f}, kFrame},
    {"turned by 3 degrees", {0.9986f, -0.0523f, 9.1f, 0.0523f, 0.9986f, -10.2f}, kFrame},
    {"a smaller input", {1, 0, 20.5f, 0, 1, 10.25f}, {350, 270}},
    {"a larger input, magnified", {0.8f, 0, -12, 0, 0.8f, 3}, {520, 380}},
    {"beyond the frame", {1, 0, 450, 0, 1, 0}, kFrame},
};

// The columns filled are those whose source position lies within the input's pixel centres,
// found pixel by pixel. The warp takes none of their weight from beyond the input's edge, and
// some of the weight of the pixels next to them outside; but for a pixel or two whose position
// lies within a thousandth of a pixel of the limit, where the warp rounds its terms one by one
// (and then takes at most 1/32 of the weight from beyond).
TEST(CoveredArea, OneFramesColumnsAreThoseItsWarpFillsFromItsInputAlone) {
    for (const FootprintCase& c : kFootprints) {
        SCOPED_TRACE(c.what);
        const cv::Mat transform(c.transform);
        const OpaqueColumns columns = columnsFromInput(transform, c.input, kFrame);
        ASSERT_EQ(columns.size(), static_cast<std::size_t>(kFrame.height));
        const cv::Mat mask = maskOf(columns, kFrame);
        cv::Matx23d inverse;
        cv::invertAffineTransform(cv::Matx23d(c.transform), inverse);
        const cv::Mat beyond = weightFromBeyond(transform, c.input, kFrame);
        int readFromBeyond = 0;
        for (int y = 0; y < kFrame.height; ++y)
            for (int x = 0; x < kFrame.width; ++x) {
                const double u = inverse(0, 0) * x + inverse(0, 1) * y + inverse(0, 2);
                const double v = inverse(1, 0) * x + inverse(1, 1) * y + inverse(1, 2);
                const bool inside = u >= -kRounding && u <= c.input.width - 1 + kRounding && v >= -kRounding &&
                                    v <= c.input.height - 1 + kRounding;
                ASSERT_EQ(mask.at<uchar>(y, x) != 0, inside) << x << ", " << y;
                const int weight = beyond.at<ushort>(y, x);
                if (inside) {
                    EXPECT_LE(weight, 65535 / 32) << x << ", " << y;
                    readFromBeyond += weight > 0;
                }
            }
        EXPECT_LE(readFromBeyond, 2) << "pixels filled that read from beyond the edge";
        // Next to the footprint, just outside it, the warp reads from beyond the edge.
        cv::Mat grown;
        cv::dilate(mask, grown, cv::Mat());
        const cv::Mat ring = grown & ~mask, readsBeyond = beyond > 0;
        EXPECT_LE(cv::countNonZero(ring & ~readsBeyond), 2) << "pixels next to the footprint that read only inside";
    }
}

// The crop is the largest rectangle of the columns every frame fills: each frame fills all of it.
TEST(CoveredArea, EveryFrameFillsTheCoveredAreaWhole) {
    std::vector<cv::Mat> transforms;
    std::vector<cv::Size> sizes;
    for (const FootprintCase& c : kFootprints)
        if (std::string(c.what) != "beyond the frame") {
            transforms.push_back(cv::Mat(c.transform));
            sizes.push_back(c.input);
        }
    const cv::Rect covered = coveredArea(transforms, sizes, kFrame);
    ASSERT_FALSE(covered.empty());
    for (std::size_t k = 0; k < transforms.size(); ++k) {
        const cv::Mat mask = maskOf(columnsFromInput(transforms[k], sizes[k], kFrame), kFrame);
        EXPECT_EQ(cv::countNonZero(mask(covered)), covered.area()) << k;
    }
}

TEST(CoveredArea, AFrameOfNoAreaFillsNoColumns) {
    const cv::Mat flat(cv::Matx23f(0, 0, 5, 0, 0, 5));
    for (const cv::Range& row : columnsFromInput(flat, kFrame, kFrame)) EXPECT_TRUE(row.empty());
}

}  // namespace
}  // namespace stackalign
