// SPDX-License-Identifier: Apache-2.0
// Chaining of pair transforms onto image 0 and warping onto image 0's frame.
#include "geometry/chaining.h"
#include "geometry/pair_transforms.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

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

// A pair or transform turning by `degrees`: ((a, -b, u), (b, a, v)).
cv::Mat turning(double scale, double degrees, double u, double v) {
    const double angle = degrees * CV_PI / 180.0;
    return similarityTransform(scale * std::cos(angle), scale * std::sin(angle), u, v);
}

cv::Matx33d asProjective(const cv::Mat& m) {
    const cv::Matx23d a(m);
    return {a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2), 0, 0, 1};
}

// Each pair's shift brought to full-image pixels, then the maps multiplied, turns and all.
TEST(ComposeTransform, ChainsTurningPairsAsTheProductOfTheirMaps) {
    const struct {
        cv::Mat pair, previous;
        float workingScale;
    } cases[] = {{turning(1.01, 0.5, 3.0, -2.0), identityTransform(), 0.5f},
                 {turning(0.98, -1.0, -4.0, 6.0), turning(1.02, 2.0, 15.0, -9.0), 1.0f},
                 {similarity(1.03f, 2.0f, 1.0f), turning(0.97, -0.3, -7.0, 4.0), 0.25f}};
    for (const auto& c : cases) {
        cv::Mat fullPair = c.pair.clone();
        fullPair.col(2) /= c.workingScale;
        const cv::Matx33d expected = asProjective(c.previous) * asProjective(fullPair);
        const cv::Mat expectedTransform = (cv::Mat_<float>(2, 3) << expected(0, 0), expected(0, 1), expected(0, 2),
                                           expected(1, 0), expected(1, 1), expected(1, 2));
        expectTransform(composeTransform(c.pair, c.previous, c.workingScale), expectedTransform, 2e-5f);
    }
}

// A turning pair between full images, brought to images resized by factor (resized pixel x at
// (x + 0.5) / factor - 0.5): resizedPair maps resized pixel centres where the full pair maps
// them, and alignPixelCentres with composeTransform bring it back exactly.
TEST(TurningPairs, ResizedAndFullImageFormsMapTheSamePoints) {
    const cv::Mat full = turning(1.012, 0.8, 3.5, -2.25);
    const cv::Matx23d f(full);
    for (const double factor : {1.0, 0.5, 0.25}) {
        const cv::Matx23d resized = resizedPair(full, factor);
        for (const cv::Point2d r : {cv::Point2d(0, 0), cv::Point2d(799, 0), cv::Point2d(120, 533)}) {
            const cv::Point2d q = (r + cv::Point2d(0.5, 0.5)) / factor - cv::Point2d(0.5, 0.5);
            const cv::Point2d p(f(0, 0) * q.x + f(0, 1) * q.y + f(0, 2), f(1, 0) * q.x + f(1, 1) * q.y + f(1, 2));
            const cv::Point2d expected = (p + cv::Point2d(0.5, 0.5)) * factor - cv::Point2d(0.5, 0.5);
            const cv::Point2d actual(resized(0, 0) * r.x + resized(0, 1) * r.y + resized(0, 2),
                                     resized(1, 0) * r.x + resized(1, 1) * r.y + resized(1, 2));
            EXPECT_LT(cv::norm(actual - expected), 1e-9) << factor << " " << r;
        }
        const cv::Mat working = (cv::Mat_<float>(2, 3) << resized(0, 0), resized(0, 1), resized(0, 2), resized(1, 0),
                                 resized(1, 1), resized(1, 2));
        const float scale = static_cast<float>(factor);
        expectTransform(composeTransform(alignPixelCentres(working, scale), identityTransform(), scale), full, 2e-5f);
    }
}

TEST(CornerDistance, CountsTheTurnAtTheFarthestCorner) {
    // A turn of 0.1 degrees about the origin moves the far corner (639, 479) by 0.1 degrees of its 798.6 pixels.
    EXPECT_NEAR(cornerDistance(turning(1.0, 0.1, 0, 0), identityTransform(), {640, 480}),
                2.0 * 798.6 * std::sin(0.05 * CV_PI / 180.0), 1e-3);
}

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
