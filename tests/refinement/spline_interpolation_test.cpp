// SPDX-License-Identifier: Apache-2.0
#include "spline_interpolation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace stackalign {
namespace {

// A smooth pattern with detail down to a period of 6 pixels, evaluated exactly anywhere.
double pattern(double x, double y) {
    return 30000.0 + 8000.0 * std::sin(0.21 * x + 0.05 * y) + 6000.0 * std::sin(0.13 * y - 0.07 * x + 1.0) +
           3000.0 * std::sin(1.05 * x + 0.4 * y + 2.0);
}

cv::Mat sampled(cv::Size size, int depth) {
    cv::Mat image(size, CV_64F);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) image.at<double>(y, x) = pattern(x, y);
    cv::Mat out;
    image.convertTo(out, depth);
    return out;
}

// The spline passes through every pixel, the border ones included (where the mirror sets the
// coefficients), for 16-bit and single-precision images of odd, even and the smallest sizes.
TEST(SplineCoefficients, SplineTakesEveryPixelsValueAtThePixel) {
    for (const int depth : {CV_16U, CV_32F})
        for (const cv::Size size : {cv::Size(4, 4), cv::Size(5, 9), cv::Size(40, 23)}) {
            const cv::Mat image = sampled(size, depth);
            const cv::Mat c = splineCoefficients(image);
            ASSERT_EQ(c.type(), CV_32FC1);
            ASSERT_EQ(c.size(), size);
            cv::Mat asFloat;
            image.convertTo(asFloat, CV_32F);
            cv::Mat atPixels(size, CV_32F);
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x) {
                    double sum = 0.0;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const auto mirror = [](int i, int n) { return i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i; };
                            const double w = (dx == 0 ? 4.0 : 1.0) * (dy == 0 ? 4.0 : 1.0) / 36.0;
                            sum += w * c.at<float>(mirror(y + dy, size.height), mirror(x + dx, size.width));
                        }
                    atPixels.at<float>(y, x) = static_cast<float>(sum);
                }
            EXPECT_LT(cv::norm(atPixels, asFloat, cv::NORM_INF), 0.02) << size << " depth " << depth;
        }
}

// The spline's value at (x, y), at least one pixel inside the borders and two inside the right
// and bottom ones: the weights of the four coefficients around it along each axis.
double splineValue(const cv::Mat& c, double x, double y) {
    const int i = static_cast<int>(std::floor(x)), j = static_cast<int>(std::floor(y));
    const SplineWeights wx = splineWeights(static_cast<float>(x - i)), wy = splineWeights(static_cast<float>(y - j));
    const float down[4] = {wy.w0, wy.w1, wy.w2, wy.w3};
    double value = 0.0;
    for (int r = 0; r < 4; ++r) {
        const float* p = c.ptr<float>(j - 1 + r) + i - 1;
        value += down[r] * (wx.w0 * p[0] + wx.w1 * p[1] + wx.w2 * p[2] + wx.w3 * p[3]);
    }
    return value;
}

// Between pixels the spline follows the pattern far more closely than bilinear interpolation,
// whose error at the finest detail is what moves a fit.
TEST(SplineCoefficients, SplineFollowsTheSampledPatternBetweenPixels) {
    const cv::Mat image = sampled({64, 48}, CV_32F);
    const cv::Mat c = splineCoefficients(image);
    double splineWorst = 0.0, bilinearWorst = 0.0;
    for (double y = 10.0; y < 38.0; y += 0.37)
        for (double x = 10.0; x < 54.0; x += 0.29) {
            const int i = static_cast<int>(x), j = static_cast<int>(y);
            const double fx = x - i, fy = y - j;
            const auto at = [&](int u, int v) { return double(image.at<float>(v, u)); };
            const double bilinear = (1 - fy) * ((1 - fx) * at(i, j) + fx * at(i + 1, j)) +
                                    fy * ((1 - fx) * at(i, j + 1) + fx * at(i + 1, j + 1));
            splineWorst = std::max(splineWorst, std::abs(splineValue(c, x, y) - pattern(x, y)));
            bilinearWorst = std::max(bilinearWorst, std::abs(bilinear - pattern(x, y)));
        }
    EXPECT_LT(splineWorst, 25.0);  // of a pattern spanning about 34000 (13 here)
    EXPECT_GT(bilinearWorst, 20 * splineWorst);  // 510 here
}

}  // namespace
}  // namespace stackalign
