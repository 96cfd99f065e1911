// SPDX-License-Identifier: Apache-2.0
// The scale-and-shift warp gives the library's warp pixel for pixel: every fraction of a
// position, scales either way, shifts that read far beyond the borders, other output sizes,
// one to four channels and images too small for any inner pixel; 16-bit images within a level.
#include "scale_shift_warp.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>

namespace stackalign {
namespace {

// Noise, so that every neighbour counts, of the full range, so that rounding shows.
cv::Mat noise(cv::Size size, int type, int seed) {
    cv::Mat image(size, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return image;
}

struct WarpCase {
    const char* what;
    cv::Size source, output;
    cv::Matx23d map;
};

class ScaleShiftWarp : public testing::TestWithParam<WarpCase> {};

// 16-bit images get the same positions and weights, summed in fixed point where the library
// sums in floating point, so within a level of its warp.
TEST_P(ScaleShiftWarp, GivesTheLibrarysWarpExactly) {
    const WarpCase& c = GetParam();
    const struct {
        int type;
        double levels;
    } types[] = {{CV_8UC1, 0}, {CV_8UC3, 0}, {CV_8UC4, 0}, {CV_16UC1, 1}, {CV_16UC3, 1}, {CV_16UC4, 1}};
    for (const auto& [type, levels] : types) {
        const cv::Mat source = noise(c.source, type, c.source.width + type);
        ASSERT_TRUE(isScaleShiftWarp(source, c.map, cv::INTER_LINEAR, cv::BORDER_REFLECT_101));
        cv::Mat expected, warped;
        cv::warpAffine(source, expected, c.map, c.output, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        warpScaleShift(source, warped, c.map, c.output);
        ASSERT_EQ(warped.size(), c.output);
        ASSERT_EQ(warped.type(), type);
        EXPECT_LE(cv::norm(warped, expected, cv::NORM_INF), levels) << c.what << ", type " << type;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, ScaleShiftWarp,
    testing::Values(
        // Scales near 1 pass every fraction of 1/32 within a few hundred pixels.
        WarpCase{"Growing", {400, 300}, {400, 300}, {1.0037, 0, -1.3, 0, 1.0037, -0.7}},
        WarpCase{"Shrinking", {400, 300}, {400, 300}, {0.9951, 0, 1.77, 0, 0.9951, 0.31}},
        WarpCase{"UnevenAxes", {333, 251}, {333, 251}, {1.02, 0, -3.4, 0, 0.97, 4.6}},
        WarpCase{"ShiftOnly", {257, 129}, {257, 129}, {1, 0, 0.40625, 0, 1, -2.5}},
        WarpCase{"Identity", {64, 48}, {64, 48}, {1, 0, 0, 0, 1, 0}},
        // Positions beyond the borders, past a second reflection.
        WarpCase{"FarOutside", {90, 70}, {120, 100}, {1.01, 0, 150.3, 0, 1.01, -95.8}},
        WarpCase{"StrongScale", {200, 150}, {240, 160}, {0.2, 0, 3.1, 0, 0.35, 1.9}},
        WarpCase{"Mirrored", {120, 80}, {120, 80}, {-1.0, 0, 119.2, 0, 1.0, 0.3}},
        WarpCase{"OnePixel", {1, 1}, {5, 4}, {1.1, 0, 0.4, 0, 0.9, -0.2}},
        WarpCase{"TwoColumns", {2, 7}, {6, 9}, {1.3, 0, 0.5, 0, 1.2, -0.6}}),
    [](const testing::TestParamInfo<WarpCase>& info) { return std::string(info.param.what); });

TEST(ScaleShiftWarp, TakesOnlyEightAndSixteenBitScaleAndShiftWarpsWithReflectedBorders) {
    const cv::Mat grey(10, 10, CV_8UC1), single(10, 10, CV_32FC1), deep(10, 10, CV_16UC3), signed16(10, 10, CV_16SC1);
    const cv::Matx23d scaleShift(1.01, 0, 2, 0, 1.01, -1), turned(1, 0.01, 0, -0.01, 1, 0);
    EXPECT_TRUE(isScaleShiftWarp(grey, scaleShift, cv::INTER_LINEAR, cv::BORDER_REFLECT_101));
    EXPECT_TRUE(isScaleShiftWarp(deep, scaleShift, cv::INTER_LINEAR, cv::BORDER_REFLECT_101));
    EXPECT_FALSE(isScaleShiftWarp(signed16, scaleShift, cv::INTER_LINEAR, cv::BORDER_REFLECT_101));
    EXPECT_FALSE(isScaleShiftWarp(grey, turned, cv::INTER_LINEAR, cv::BORDER_REFLECT_101));
    EXPECT_FALSE(isScaleShiftWarp(single, scaleShift, cv::INTER_LINEAR, cv::BORDER_REFLECT_101));
    EXPECT_FALSE(isScaleShiftWarp(grey, scaleShift, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101));
    EXPECT_FALSE(isScaleShiftWarp(grey, scaleShift, cv::INTER_NEAREST, cv::BORDER_REFLECT_101));
    EXPECT_FALSE(isScaleShiftWarp(grey, scaleShift, cv::INTER_LINEAR, cv::BORDER_REPLICATE));
    EXPECT_FALSE(isScaleShiftWarp(grey, cv::Matx23d(0, 0, 1, 0, 1, 0), cv::INTER_LINEAR, cv::BORDER_REFLECT_101));
}

}  // namespace
}  // namespace stackalign
