// SPDX-License-Identifier: Apache-2.0
// Chaining of pair transforms onto image 0 and warping onto image 0's frame.
#include "geometry/chaining.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace stackalign {
namespace {

// ((a, 0, u), (0, a, v)) in single precision.
cv::Mat similarity(float a, float u, float v) {
    return (cv::Mat_<float>(2, 3) << a, 0, u, 0, a, v);
}

void expectTransform(const Transform& actual, const cv::Mat& expected, float tolerance) {
    ASSERT_EQ(actual.rows, 2);
    ASSERT_EQ(actual.cols, 3);
    ASSERT_EQ(actual.type(), CV_32F);
    EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), tolerance)
        << "actual " << actual << "\nexpected " << expected;
}

TEST(IdentityTransform, IsUnitScaleWithoutShift) {
    expectTransform(identityTransform(), similarity(1, 0, 0), 0.0f);
}

// Scale 0.5: each pair's shift doubles on its way to full-image pixels, and the second pair's
// scale and shift are taken through the first map, not added to it.
TEST(ComposeTransform, ChainsTwoPairsAsTheProductOfTheirMaps) {
    const cv::Mat first = similarity(1.01f, 2.0f, -1.0f);
    const cv::Mat second = similarity(0.98f, 1.0f, 1.0f);
    const Transform entry1 = composeTransform(first, identityTransform(), 0.5f);
    expectTransform(entry1, similarity(1.01f, 4.0f, -2.0f), 1e-6f);
    const Transform entry2 = composeTransform(second, entry1, 0.5f);
    expectTransform(entry2, similarity(0.9898f, 6.02f, 0.02f), 1e-5f);
}

struct ComposeCase {
    cv::Mat pair;
    cv::Mat previous;
    float workingScale;
    cv::Mat expected;
};

class Compose : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(Compose, GivesTheMapOfTheLaterImageOntoImageZero) {
    const ComposeCase c = GetParam();
    const cv::Mat pairBefore = c.pair.clone();
    const cv::Mat previousBefore = c.previous.clone();
    expectTransform(composeTransform(c.pair, c.previous, c.workingScale), c.expected, 1e-5f);
    EXPECT_EQ(cv::norm(c.pair, pairBefore, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(c.previous, previousBefore, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Compose,
    ::testing::Values(
        // Working scale 1 carries the shift over unchanged.
        ComposeCase{similarity(1.0f, 5.0f, -7.0f), identityTransform(), 1.0f,
                    similarity(1.0f, 5.0f, -7.0f)},
        ComposeCase{similarity(1.5f, 5.0f, -7.0f), similarity(2.0f, 1.0f, 3.0f), 1.0f,
                    similarity(3.0f, 11.0f, -11.0f)},
        // An identity pair leaves the previous transform as it was, at any working scale.
        ComposeCase{identityTransform(), similarity(0.97f, 12.5f, -8.25f), 0.5f,
                    similarity(0.97f, 12.5f, -8.25f)},
        ComposeCase{identityTransform(), similarity(1.03f, -4.0f, 9.0f), 0.25f,
                    similarity(1.03f, -4.0f, 9.0f)}));

// Source column c holds the value 5c, the same in every row and channel.
cv::Mat columnRamp(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    for (int c = 0; c < cols; ++c) {
        image.col(c).setTo(cv::Scalar::all(5 * c));
    }
    return image;
}

TEST(WarpToReference, ShiftReadsSourceColumnsWithReflectedBorder) {
    const cv::Mat source = columnRamp(4, 40, CV_8UC1);
    const cv::Mat aligned = warpToReference(source, similarity(1, 10, 0), source.size());
    ASSERT_EQ(aligned.size(), source.size());
    for (int x = 0; x < 40; ++x) {
        const int sourceColumn = x >= 10 ? x - 10 : 10 - x;  // -k reads k: no repeated edge
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(aligned.at<uchar>(y, x), source.at<uchar>(y, sourceColumn))
                << "x " << x << " y " << y;
        }
    }
}

struct SizeCase {
    cv::Size source;
    cv::Size reference;
};

class WarpSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WarpSize, OutputTakesTheReferenceSizeAndSourceType) {
    const cv::Mat source = columnRamp(GetParam().source.height, GetParam().source.width, CV_8UC3);
    const cv::Mat aligned =
        warpToReference(source, similarity(1.01f, -2.0f, 3.0f), GetParam().reference);
    EXPECT_EQ(aligned.size(), GetParam().reference);
    EXPECT_EQ(aligned.type(), CV_8UC3);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WarpSize,
                         ::testing::Values(SizeCase{{64, 48}, {40, 30}},
                                           SizeCase{{40, 30}, {64, 48}},
                                           SizeCase{{50, 20}, {20, 50}}));

}  // namespace
}  // namespace stackalign

namespace stackalign {
namespace {

// Smooth noise: the warp places positions to 1/32 pixel, so a tile's own rounding of them may
// move a value by a level or two, but no more.
cv::Mat smoothNoise(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(), 2.0);
    return image;
}

// Tiles read only the part of the source they need, with the reflection at the borders; the
// result is the whole warp's, up to the rounding of positions.
TEST(WarpInTiles, GivesTheWholeWarp) {
    const cv::Mat source = smoothNoise(200, 300);
    for (const cv::Mat& transform : {similarity(1.03f, -12.5f, 7.25f), similarity(0.96f, 20.0f, -15.0f),
                                     similarity(1.0f, 150.0f, -90.0f), similarity(0.5f, 0.0f, 0.0f)}) {
        const cv::Mat whole = warpToReference(source, transform, {280, 190});
        cv::Mat tiled;
        warpInTiles(source, transform, {280, 190}, tiled, 37);
        ASSERT_EQ(tiled.size(), whole.size());
        EXPECT_LE(cv::norm(tiled, whole, cv::NORM_INF), 2.0) << transform;
    }
}

// The library's own warp refuses images of 32767 pixels or more on a side.
TEST(WarpToReference, WarpsImagesTallerThanTheLibraryCanAtOnce) {
    cv::Mat source(40000, 3, CV_8UC1);
    for (int y = 0; y < source.rows; ++y) source.row(y).setTo(y % 251);
    const cv::Mat aligned = warpToReference(source, similarity(1, 0, 10), source.size());
    ASSERT_EQ(aligned.size(), source.size());
    for (const int y : {0, 5, 10, 4095, 4096, 20000, 32767, 39999})
        EXPECT_EQ(aligned.at<uchar>(y, 1), (y >= 10 ? y - 10 : 10 - y) % 251) << y;
}

}  // namespace
}  // namespace stackalign
