// SPDX-License-Identifier: Apache-2.0
#include "smoothing.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace stackalign {
namespace {

// OpenCV's separable filter with the same (unnormalised) kernel and borders is the reference.
cv::Mat referenceSmoothed(const cv::Mat& grey) {
    const cv::Mat kernel = (cv::Mat_<float>(5, 1) << 1, 4, 6, 4, 1);
    cv::Mat out;
    cv::sepFilter2D(grey, out, CV_32F, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    return out;
}

cv::Mat randomImage(cv::Size size, int depth) {
    cv::Mat image(size, CV_MAKETYPE(depth, 1));
    cv::RNG rng(size.area());
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Sizes down to the smallest that reflects, odd and even, so that every border case of the
// five-row window shows; 8-bit input comes back exactly, in 16 bits, single precision to
// rounding.
TEST(BinomialSmoothed, EqualsTheSeparableFilterWithReflectedBorders) {
    const struct {
        int depth, outType;
        double tolerance;
    } kinds[] = {{CV_8U, CV_16UC1, 0.0}, {CV_32F, CV_32FC1, 0.1}};
    for (const cv::Size size : {cv::Size(3, 3), cv::Size(4, 7), cv::Size(9, 5), cv::Size(64, 33)})
        for (const auto& kind : kinds) {
            const cv::Mat image = randomImage(size, kind.depth);
            const cv::Mat smoothed = binomialSmoothed(image);
            ASSERT_EQ(smoothed.type(), kind.outType);
            ASSERT_EQ(smoothed.size(), size);
            cv::Mat asFloat;
            smoothed.convertTo(asFloat, CV_32F);
            EXPECT_LE(cv::norm(asFloat, referenceSmoothed(image), cv::NORM_INF), kind.tolerance)
                << size << " depth " << kind.depth;
        }
}

TEST(BinomialSmoothed, LeavesImagesTooSmallToReflectAsTheyAre) {
    const cv::Mat image = randomImage({2, 6}, CV_8U);
    cv::Mat expected;
    image.convertTo(expected, CV_16U, 256.0);
    EXPECT_EQ(cv::norm(binomialSmoothed(image), expected, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace stackalign
