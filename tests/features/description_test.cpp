// SPDX-License-Identifier: Apache-2.0
// BRIEF descriptors: shape of the result, the border rule, agreement with box sums taken
// directly from the image, and whether the bits separate same from different scene points.
#include "brief_pattern.h"
#include "description.h"
#include "detection.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

namespace stackalign {
namespace {

// Length of one descriptor in bits; the distance limits at the end of the file are fractions of
// it.
constexpr int kBriefBits = kBriefBytes * 8;

// Smooth random grey texture stretched to the full intensity range.
cv::Mat texture(cv::Size size, std::uint64_t seed, double blurSigma = 2.0) {
    cv::Mat noise(size, CV_8U);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so the noise covers 0 to 255. A fixed seed gives the same
    // image on every call, which lets tests ask for the same texture twice.
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(), blurSigma);
    // Blurring averages the noise towards mid-grey; stretching it back restores the contrast
    // between neighbouring boxes.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

// The size 31 is arbitrary for these tests: descriptors are expected to ignore it.
KeyPointList keyPointsAt(const std::vector<cv::Point2f>& positions) {
    KeyPointList keyPoints;
    for (const cv::Point2f& p : positions) keyPoints.emplace_back(p, 31.0f);
    return keyPoints;
}

// Describes a single point through a local list, because computeBriefDescriptors edits the list it
// is given. A point too near the border gives a matrix with no rows, so callers that read bits
// check the row count first.
cv::Mat describeOne(const cv::Mat& image, const cv::KeyPoint& keyPoint) {
    KeyPointList single{keyPoint};
    return computeBriefDescriptors(image, single);
}

// Counts the differing bits over whole matrices, not per row. cv::norm requires both to have the
// same size and type, so a mismatch in row count throws instead of giving a distance.
int hamming(const cv::Mat& a, const cv::Mat& b) {
    return static_cast<int>(cv::norm(a, b, cv::NORM_HAMMING));
}

// Exact float comparison is right here, since kept points are expected to be copied through and
// not recomputed.
bool samePosition(const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.pt == b.pt; }

TEST(BriefPattern, OffsetsStayInsideThePatch) {
    for (const BriefPair& pair : briefPattern()) {
        for (const BriefOffset& o : {pair.first, pair.second}) {
            // The range is half open: -kBriefHalfPatch is allowed and +kBriefHalfPatch is not.
            EXPECT_GE(o.x, -kBriefHalfPatch);
            EXPECT_LT(o.x, kBriefHalfPatch);
            EXPECT_GE(o.y, -kBriefHalfPatch);
            EXPECT_LT(o.y, kBriefHalfPatch);
        }
        // Two equal offsets would compare a box with itself, and that bit would be 0 for any
        // image.
        EXPECT_FALSE(pair.first.x == pair.second.x && pair.first.y == pair.second.y);
    }
}

// The draw is centred, isotropic, with standard deviation 48 / 5 before clipping (clipping at
// 2.5 deviations lowers it a little).
TEST(BriefPattern, SpreadMatchesAnIsotropicGaussian) {
    double sum[2] = {0, 0};
    double squares[2] = {0, 0};
    for (const BriefPair& pair : briefPattern()) {
        for (const BriefOffset& o : {pair.first, pair.second}) {
            sum[0] += o.x;
            sum[1] += o.y;
            squares[0] += o.x * o.x;
            squares[1] += o.y * o.y;
        }
    }
    // Both ends of a pair count as samples, hence twice the number of pairs on each axis.
    const double n = 2.0 * kBriefPairCount;
    for (int axis = 0; axis < 2; ++axis) {
        const double mean = sum[axis] / n;
        // The variance is the mean of the squares less the square of the mean. The target 9.6 is
        // 48 / 5, and the tolerance of 1.0 leaves room for the clipping.
        const double deviation = std::sqrt(squares[axis] / n - mean * mean);
        EXPECT_NEAR(mean, 0.0, 1.5) << "axis " << axis;
        EXPECT_NEAR(deviation, 9.6, 1.0) << "axis " << axis;
    }
}

// Descriptors are only comparable between builds that sample the same pairs: this pins the
// table. A change here invalidates every stored descriptor.
TEST(BriefPattern, IsTheSameOnEveryBuild) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const BriefPair& pair : briefPattern()) {
        for (int value : {pair.first.x, pair.first.y, pair.second.x, pair.second.y}) {
            // Adding the half patch makes the offset non-negative before the cast to a byte. The
            // product wraps modulo 2^64, as unsigned arithmetic defines, and the hash depends on
            // the order of the pairs as well as on their values.
            hash = (hash ^ static_cast<std::uint8_t>(value + kBriefHalfPatch)) * 1099511628211ULL;
        }
    }
    EXPECT_EQ(hash, 12642072474843440718ULL);
}

// Grey values above 127 become 255 and the others 0, so boxes inside one flat area have identical
// sums.
cv::Mat posterised(const cv::Mat& grey) {
    cv::Mat twoLevels;
    cv::threshold(grey, twoLevels, 127, 255, cv::THRESH_BINARY);
    return twoLevels;
}

// Each bit recomputed from 9x9 box sums taken straight from the image, with the documented
// bit order; the cases include key points on the last describable pixel of every border,
// whose outermost boxes touch the image edge, and positions that round to a neighbour. The
// two-level image has large flat areas, so that many pairs compare equal boxes.
TEST(ComputeBriefDescriptors, BitsCompareNineByNineBoxSums) {
    // The image is 90 by 70 and offsets run from -24 to 23, with 4 more pixels for half a box. At
    // 28 the outermost box starts at 28 - 24 - 4 = 0; 61.9 rounds to 62 and ends at 62 + 23 + 4 =
    // 89, the last column; 41.9 rounds to 42 and ends at row 69. In the last position, 28.4 rounds
    // down and 41.5 rounds up to 42.
    const std::vector<cv::Point2f> positions = {
        {28.0f, 28.0f}, {61.9f, 41.9f}, {45.0f, 35.0f}, {40.6f, 33.4f}, {28.4f, 41.5f}};
    int ties = 0;
    for (const cv::Mat& image : {texture({90, 70}, 7, 1.0), posterised(texture({90, 70}, 8, 4.0))}) {
        cv::Mat boxSums;
        // Sums are left unnormalised in 32-bit integers: dividing by 81 and rounding could turn a
        // small difference into a tie. The largest sum, 81 * 255 = 20655, would not fit a byte.
        cv::boxFilter(image, boxSums, CV_32S, cv::Size(9, 9), cv::Point(-1, -1), false);
        for (const cv::Point2f& position : positions) {
            const cv::Mat row = describeOne(image, cv::KeyPoint(position, 31.0f));
            // Reading bits from an empty matrix would be invalid, so a dropped point must stop the
            // test here.
            ASSERT_EQ(row.rows, 1) << position;
            // Offsets are applied to the rounded position, not to the fractional one.
            const cv::Point centre(cvRound(position.x), cvRound(position.y));
            for (int i = 0; i < kBriefPairCount; ++i) {
                const BriefPair& pair = briefPattern()[i];
                const int first = boxSums.at<int>(centre + cv::Point(pair.first.x, pair.first.y));
                const int second =
                    boxSums.at<int>(centre + cv::Point(pair.second.x, pair.second.y));
                // Bits are packed with the most significant first: bit 10 is in byte 1, shifted
                // right by 7 - 2 = 5.
                const bool bit = (row.at<std::uint8_t>(i / 8) >> (7 - i % 8)) & 1;
                ASSERT_EQ(bit, first < second) << position << " bit " << i;
                // A tie must give 0, because the comparison is strictly less. Ties are counted so
                // that the check below proves this case really occurred.
                ties += first == second;
            }
        }
    }
    EXPECT_GT(ties, 100);
}

// A key point is kept when x >= 28, y >= 28, x < cols - 28 and y < rows - 28.
TEST(ComputeBriefDescriptors, DropsExactlyTheKeyPointsNearTheBorderAndKeepsTheOrder) {
    const cv::Mat image = texture({100, 80}, 3);
    struct Case {
        cv::Point2f position;
        bool kept;
    };
    // For 100 by 80 the limits are x < 72 and y < 52, applied to the position before rounding:
    // 71.9 is kept although it rounds to 72, and 27.9 is dropped although it rounds to 28.
    const std::vector<Case> cases = {
        {{50.0f, 40.0f}, true},  {{27.9f, 40.0f}, false}, {{28.0f, 40.0f}, true},
        {{71.9f, 40.0f}, true},  {{72.0f, 40.0f}, false}, {{50.0f, 27.99f}, false},
        {{50.0f, 28.0f}, true},  {{50.0f, 51.9f}, true},  {{50.0f, 52.0f}, false},
        {{-5.0f, 40.0f}, false}, {{50.0f, 500.0f}, false}, {{28.0f, 51.99f}, true},
        {{71.99f, 28.0f}, true}, {{72.5f, 52.5f}, false}};
    KeyPointList keyPoints;
    KeyPointList expected;
    for (const Case& c : cases) {
        keyPoints.emplace_back(c.position, 31.0f);
        // Built in input order, so the comparison below also catches a reordering of the kept
        // points.
        if (c.kept) expected.push_back(keyPoints.back());
    }

    const cv::Mat descriptors = computeBriefDescriptors(image, keyPoints);

    ASSERT_EQ(keyPoints.size(), expected.size());
    EXPECT_TRUE(std::equal(keyPoints.begin(), keyPoints.end(), expected.begin(), samePosition));
    ASSERT_EQ(descriptors.rows, static_cast<int>(expected.size()));
    for (int r = 0; r < descriptors.rows; ++r) {
        // Describing each kept point alone shows that row r belongs to point r after the others
        // were removed.
        EXPECT_EQ(hamming(descriptors.row(r), describeOne(image, expected[r])), 0) << "row " << r;
    }
}

TEST(ComputeBriefDescriptors, NothingToDescribeGivesAnEmptyThirtyTwoByteMatrix) {
    struct Case {
        const char* name;
        cv::Mat image;
        std::vector<cv::Point2f> positions;
    };
    // In the second case (10, 10) fails the lower limits, (90, 40) has x >= 72 and (50, 75) has y
    // >= 52. A 50 by 50 image can hold no valid point, as x would have to be at least 28 and below
    // 22.
    const std::vector<Case> cases = {
        {"no key points", texture({100, 80}, 1), {}},
        {"all near the border", texture({100, 80}, 1), {{10, 10}, {90, 40}, {50, 75}}},
        {"image smaller than the patch", texture({50, 50}, 1), {{25, 25}}},
        {"empty image", cv::Mat(), {{40, 40}}}};
    for (const Case& c : cases) {
        KeyPointList keyPoints = keyPointsAt(c.positions);
        const cv::Mat descriptors = computeBriefDescriptors(c.image, keyPoints);
        EXPECT_EQ(descriptors.rows, 0) << c.name;
        // Width and type are part of the result even without rows, so callers can rely on them
        // before looking at the row count.
        EXPECT_EQ(descriptors.cols, kBriefBytes) << c.name;
        EXPECT_EQ(descriptors.type(), CV_8U) << c.name;
        EXPECT_TRUE(keyPoints.empty()) << c.name;
    }
}

TEST(ComputeBriefDescriptors, IgnoresOrientationAndScaleOfTheKeyPoint) {
    const cv::Mat image = texture({100, 100}, 5);
    const cv::Mat reference = describeOne(image, cv::KeyPoint(50.0f, 50.0f, 31.0f));
    // The variants differ from the reference in angle, and the last one also in size, response and
    // octave; the position stays the same.
    const KeyPointList variants = {cv::KeyPoint(50.0f, 50.0f, 31.0f, 90.0f),
                                   cv::KeyPoint(50.0f, 50.0f, 31.0f, 217.5f),
                                   cv::KeyPoint(50.0f, 50.0f, 74.3f, 0.0f, 0.01f, 3)};
    for (const cv::KeyPoint& variant : variants) {
        EXPECT_EQ(hamming(describeOne(image, variant), reference), 0) << variant.angle;
    }
}

TEST(ComputeBriefDescriptors, ColourImageIsDescribedThroughItsGreyVersion) {
    std::vector<cv::Mat> channels = {texture({120, 90}, 11), texture({120, 90}, 12),
                                     texture({120, 90}, 13)};
    cv::Mat colour;
    cv::merge(channels, colour);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    // All three points lie inside the limits for 120 by 90 (x < 92, y < 62), so the matrices
    // compared below have equal row counts.
    const KeyPointList keyPoints = keyPointsAt({{40, 40}, {80, 50}, {60, 61}});

    KeyPointList fromColour = keyPoints;
    KeyPointList fromGrey = keyPoints;
    KeyPointList fromBlue = keyPoints;
    const cv::Mat colourRows = computeBriefDescriptors(colour, fromColour);
    EXPECT_EQ(hamming(colourRows, computeBriefDescriptors(grey, fromGrey)), 0);
    // Guards against a match that means nothing: blue has a weight of only 0.114 in the grey
    // conversion, so describing that channel alone must give clearly different bits.
    EXPECT_GT(hamming(colourRows, computeBriefDescriptors(channels[0], fromBlue)), 100);
}

// Past about 8.4 million pixels the image total no longer fits 32 bits; descriptors must not
// depend on how large the rest of the image is.
TEST(ComputeBriefDescriptors, LargeImageGivesTheSameBitsAsACropAroundThePoints) {
    const cv::Mat large = texture({4200, 2100}, 17, 1.0);
    // The crop ends at the bottom right corner of the large image (4000 + 200, 1900 + 200), where
    // totals accumulated from the top left are largest.
    const cv::Rect crop(4000, 1900, 200, 200);
    const KeyPointList inCrop = keyPointsAt({{40, 40}, {100, 100}, {150.3f, 120.7f}});
    KeyPointList inLarge = inCrop;
    // Moves the points by the crop's origin so that both lists name the same pixels; they stay 28
    // or more pixels from the crop's edges, so none is dropped on either side.
    for (cv::KeyPoint& keyPoint : inLarge) keyPoint.pt += cv::Point2f(crop.tl());

    EXPECT_EQ(hamming(computeDescriptors(large, inLarge), computeDescriptors(large(crop), inCrop)),
              0);
}

TEST(ComputeDescriptors, OneRowPerDetectedKeyPointAndTheCallersListUntouched) {
    std::vector<cv::Mat> channels = {texture({320, 240}, 21), texture({320, 240}, 22),
                                     texture({320, 240}, 23)};
    cv::Mat colour;
    cv::merge(channels, colour);
    const KeyPointList detected = detectKeyPoints(colour);
    // Without a fair number of points, the field by field comparison below would prove little.
    ASSERT_GT(detected.size(), 100u);
    KeyPointList stored = detected;

    const DescriptorMatrix descriptors = computeDescriptors(colour, stored);

    // Equal counts also mean that the detector returned no point too near the border to be
    // described.
    EXPECT_EQ(descriptors.rows, static_cast<int>(detected.size()));
    EXPECT_EQ(descriptors.cols, kBriefBytes);
    EXPECT_EQ(descriptors.type(), CV_8U);
    ASSERT_EQ(stored.size(), detected.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].pt, detected[i].pt);
        EXPECT_EQ(stored[i].size, detected[i].size);
        EXPECT_EQ(stored[i].angle, detected[i].angle);
        EXPECT_EQ(stored[i].response, detected[i].response);
        EXPECT_EQ(stored[i].octave, detected[i].octave);
    }
}

TEST(ComputeDescriptors, KeepsTheCallersListWhenTheExtractorDropsPoints) {
    // Only (50, 50) is describable in a 100 by 80 image. The list keeps three entries while the
    // matrix has one row, so here a row number is not an index into the list.
    const KeyPointList original = keyPointsAt({{10, 10}, {50, 50}, {95, 40}});
    KeyPointList stored = original;
    const DescriptorMatrix descriptors = computeDescriptors(texture({100, 80}, 2), stored);
    EXPECT_EQ(descriptors.rows, 1);
    ASSERT_EQ(stored.size(), original.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), original.begin(), samePosition));
}

// The second frame sees the scene shifted by a fraction of a pixel more than a few pixels,
// a little blurred and noised; points on a grid are compared with their own image and with
// the image of a different grid point.
struct ShiftedFrames {
    cv::Mat first;
    cv::Mat second;
    // Position in the second frame minus position in the first.
    cv::Point2f shift;
};

ShiftedFrames shiftedFrames() {
    ShiftedFrames frames{texture({400, 300}, 31), cv::Mat(), {3.4f, -2.7f}};
    // warpAffine takes this as the map from source to destination, so the point (40, 40) of the
    // first frame appears at (43.4, 37.3) in the second.
    const cv::Matx23f move(1, 0, frames.shift.x, 0, 1, frames.shift.y);
    cv::Mat moved;
    cv::warpAffine(frames.first, moved, move, frames.first.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT);
    cv::GaussianBlur(moved, moved, cv::Size(), 0.7);
    // Signed storage is needed because the noise has negative values; the add below saturates the
    // sum to 0 to 255.
    cv::Mat noise(moved.size(), CV_16S);
    cv::RNG(32).fill(noise, cv::RNG::NORMAL, 0, 3);
    cv::add(moved, noise, frames.second, cv::noArray(), CV_8U);
    return frames;
}

TEST(ComputeDescriptors, SameScenePointIsCloseAndDifferentPointsAreFar) {
    const ShiftedFrames frames = shiftedFrames();
    std::vector<cv::Point2f> firstPositions;
    std::vector<cv::Point2f> secondPositions;
    // The grid has 11 rows of 16 points, 176 in all. Shifted positions run from 43.4 to 343.4 and
    // from 37.3 to 237.3, clear of the 28-pixel border, so no row is dropped and row r is the same
    // scene point in both matrices.
    for (float y = 40; y < 260; y += 20) {
        for (float x = 40; x < 360; x += 20) {
            firstPositions.emplace_back(x, y);
            secondPositions.emplace_back(cv::Point2f(x, y) + frames.shift);
        }
    }
    const cv::Mat first = computeDescriptors(frames.first, keyPointsAt(firstPositions));
    const cv::Mat second = computeDescriptors(frames.second, keyPointsAt(secondPositions));
    ASSERT_EQ(first.rows, static_cast<int>(firstPositions.size()));
    ASSERT_EQ(second.rows, first.rows);

    double sameSum = 0;
    double otherSum = 0;
    int sameWorst = 0;
    for (int r = 0; r < first.rows; ++r) {
        const int same = hamming(first.row(r), second.row(r));
        sameWorst = std::max(sameWorst, same);
        sameSum += same;
        // Stepping 37 rows on, modulo 176, never returns to the same point: row 0 is (40, 40) and
        // row 37 is (140, 80).
        otherSum += hamming(first.row(r), second.row((r + 37) % first.rows));
    }
    const double sameMean = sameSum / first.rows;
    const double otherMean = otherSum / first.rows;
    // With 256 bits, the same point may differ in fewer than 25.6 on average and fewer than 64 at
    // worst. Unrelated points should agree only by chance, about half the bits: 128, give or take
    // 15.4.
    EXPECT_LT(sameMean, 0.1 * kBriefBits);
    EXPECT_LT(sameWorst, 0.25 * kBriefBits);
    EXPECT_NEAR(otherMean, 0.5 * kBriefBits, 0.06 * kBriefBits);
}

}  // namespace
}  // namespace stackalign
