// SPDX-License-Identifier: Apache-2.0
// The covered area of frames turned by any angle: the largest rectangle of whole pixels that
// every frame fills from its own input, against a pixel-by-pixel count of the same frames.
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

}  // namespace
}  // namespace stackalign
