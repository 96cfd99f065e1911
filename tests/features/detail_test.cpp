// SPDX-License-Identifier: Apache-2.0
// The detail of a working image: the gradient it measures, its fall with blur, and how little a
// sensor's noise counts.
#include "detail.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace stackalign {
namespace {

cv::Mat greyOf(const cv::Mat& colour) {
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

TEST(Detail, IsTheSquaredGradientOfTheReducedImage) {
    EXPECT_EQ(detailEnergy(cv::Mat(300, 400, CV_8U, cv::Scalar(128))), 0.0);
    // A ramp of a grey level a pixel rises by 4 a pixel of the reduced image; its first and last
    // columns (2 of 50), where the reflected border mirrors it, count 0.
    cv::Mat ramp(200, 200, CV_8U);
    for (int y = 0; y < ramp.rows; ++y)
        for (int x = 0; x < ramp.cols; ++x) ramp.at<unsigned char>(y, x) = static_cast<unsigned char>(x);
    EXPECT_NEAR(detailEnergy(ramp), 16.0 * 48 / 50, 1e-3);
    EXPECT_EQ(detailEnergy(cv::Mat(1, 1, CV_8U, cv::Scalar(7))), 0.0);
    EXPECT_EQ(detailEnergy(cv::Mat()), 0.0);
}

TEST(Detail, FallsWithBlurAndHardlyCountsNoise) {
    const cv::Mat sharp = greyOf(testsupport::texturedImage({640, 480}, 5));
    const double sharpDetail = detailEnergy(sharp);
    double previous = sharpDetail;
    for (double sigma : {2.0, 5.0, 10.0, 25.0}) {
        cv::Mat blurred;
        cv::GaussianBlur(sharp, blurred, cv::Size(), sigma);
        const double detail = detailEnergy(blurred);
        EXPECT_LT(detail, previous) << "sigma " << sigma;
        previous = detail;
    }
    EXPECT_LT(previous, 0.05 * sharpDetail);
    cv::Mat noise(480, 640, CV_8U);
    cv::randn(noise, 128, 2);
    EXPECT_LT(detailEnergy(noise), 0.01 * sharpDetail);
}

}  // namespace
}  // namespace stackalign
