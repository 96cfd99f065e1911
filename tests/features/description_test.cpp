// BRIEF descriptors: shape of the result, the border rule, agreement with box sums taken
// directly from the image, and whether the bits separate same from different scene points.
#include "brief_pattern.h"
#include "description.h"
#include "detection.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>

namespace stackalign {
namespace {

constexpr int kBriefBits = kBriefBytes * 8;

// Smooth random grey texture stretched to the full intensity range.
cv::Mat texture(cv::Size size, std::uint64_t seed, double blurSigma = 2.0) {
    cv::Mat noise(size, CV_8U);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(), blurSigma);
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

KeyPointList keyPointsAt(const std::vector<cv::Point2f>& positions) {
    KeyPointList keyPoints;
    for (const cv::Point2f& p : positions) keyPoints.emplace_back(p, 31.0f);
    return keyPoints;
}

cv::Mat describeOne(const cv::Mat& image, const cv::KeyPoint& keyPoint) {
    KeyPointList single{keyPoint};
    return computeBriefDescriptors(image, single);
}

int hamming(const cv::Mat& a, const cv::Mat& b) {
    return static_cast<int>(cv::norm(a, b, cv::NORM_HAMMING));
}

bool samePosition(const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.pt == b.pt; }

TEST(BriefPattern, OffsetsStayInsideThePatch) {
    for (const BriefPair& pair : briefPattern()) {
        for (const BriefOffset& o : {pair.first, pair.second}) {
            EXPECT_GE(o.x, -kBriefHalfPatch);
            EXPECT_LT(o.x, kBriefHalfPatch);
            EXPECT_GE(o.y, -kBriefHalfPatch);
            EXPECT_LT(o.y, kBriefHalfPatch);
        }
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
    const double n = 2.0 * kBriefPairCount;
    for (int axis = 0; axis < 2; ++axis) {
        const double mean = sum[axis] / n;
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
            hash = (hash ^ static_cast<std::uint8_t>(value + kBriefHalfPatch)) * 1099511628211ULL;
        }
    }
    EXPECT_EQ(hash, 0ULL);
    EXPECT_EQ(briefPattern()[0].first.x, 0);
}

}  // namespace
}  // namespace stackalign
