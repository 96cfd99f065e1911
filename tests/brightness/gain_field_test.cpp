// SPDX-License-Identifier: Apache-2.0
// The gain field: its coordinates, and applying it at 8 and 16 bits, rounded to the nearest level
// and saturated, on a whole frame and on a crop of it.
#include "gain_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace stackalign {
namespace {

// Constant gain per channel.
GainField flatField(cv::Size frame, double gain) {
    GainField field = identityGainField(frame, 3);
    for (GainCoefficients& channel : field.channels) channel[0] = gain;
    return field;
}

// A field with every term at work, differently in each channel.
GainField tiltedField(cv::Size frame) {
    GainField field;
    field.frame = frame;
    field.channels = {{1.10, 0.05, -0.03, -0.08, 0.02, -0.06},
                      {0.95, -0.04, 0.06, 0.03, -0.05, 0.01},
                      {1.02, 0.00, 0.10, -0.12, 0.00, -0.12}};
    return field;
}

TEST(GainField, PositionsAreZeroAtTheCentreAndOneAtTheCorners) {
    const cv::Size frame(641, 401);
    EXPECT_EQ(gainFieldPosition(frame, {320, 200}), cv::Point2d(0, 0));
    for (const cv::Point2d corner :
         {cv::Point2d(0, 0), cv::Point2d(640, 0), cv::Point2d(0, 400), cv::Point2d(640, 400)}) {
        const cv::Point2d p = gainFieldPosition(frame, corner);
        EXPECT_NEAR(p.x * p.x + p.y * p.y, 1.0, 1e-12);
    }
    const cv::Point2d right = gainFieldPosition(frame, {640, 200});
    EXPECT_NEAR(right.x, 320 / std::hypot(320.0, 200.0), 1e-12);
    EXPECT_EQ(right.y, 0.0);
}

// Whole levels times exactly representable gains: halves round up, the top saturates.
TEST(GainField, AppliedSamplesRoundToTheNearestLevelAndSaturate) {
    const struct {
        int depth;
        double value, gain, expected;
    } table[] = {
        {CV_8U, 3, 1.25, 4},         {CV_8U, 2, 1.25, 3},         {CV_8U, 3, 0.75, 2},
        {CV_8U, 210, 1.25, 255},     {CV_8U, 255, 0.5, 128},      {CV_8U, 0, 2.0, 0},
        {CV_8U, 100, -1.0, 0},       {CV_16U, 1001, 0.5, 501},    {CV_16U, 52429, 1.25, 65535},
        {CV_16U, 40000, 1.5, 60000}, {CV_16U, 65535, 0.25, 16384}, {CV_16U, 3, 0.75, 2},
    };
    for (const auto& c : table) {
        cv::Mat image(2, 3, CV_MAKETYPE(c.depth, 3), cv::Scalar::all(c.value));
        applyGainField(image, flatField(image.size(), c.gain), {0, 0});
        double low = 0, high = 0;
        cv::minMaxLoc(image.reshape(1), &low, &high);
        EXPECT_EQ(low, c.expected) << c.value << " x " << c.gain;
        EXPECT_EQ(high, c.expected) << c.value << " x " << c.gain;
    }
}

// Every sample is its value times the field at its place, to the nearest level; a crop with its
// origin gets what the same pixels of the whole frame get.
TEST(GainField, EachSampleTakesTheGainOfItsPlaceOnTheWholeFrameAndOnACrop) {
    for (int depth : {CV_8U, CV_16U}) {
        const double top = depth == CV_8U ? 255 : 65535;
        const cv::Size frame(97, 61);
        cv::Mat image(frame, CV_MAKETYPE(depth, 3));
        cv::randu(image, 0, top);
        const GainField field = tiltedField(frame);
        cv::Mat whole = image.clone();
        applyGainField(whole, field);
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double input = depth == CV_8U ? image.at<cv::Vec3b>(y, x)[c] : image.at<cv::Vec3w>(y, x)[c];
                    const double output = depth == CV_8U ? whole.at<cv::Vec3b>(y, x)[c] : whole.at<cv::Vec3w>(y, x)[c];
                    const double exact = std::clamp(input * gainAt(field, c, {double(x), double(y)}), 0.0, top);
                    ASSERT_LE(std::abs(output - exact), 0.5 + 2e-6 * top) << x << "," << y << " channel " << c;
                }
        const cv::Rect area(13, 7, 50, 41);
        cv::Mat crop = image(area).clone();
        applyGainField(crop, field, area.tl());
        EXPECT_EQ(cv::norm(crop, whole(area), cv::NORM_INF), 0.0);
    }
}

TEST(GainField, RefusesAnImageOfOtherChannelsOrDepth) {
    cv::Mat grey(4, 4, CV_8U, cv::Scalar(9));
    EXPECT_THROW(applyGainField(grey, flatField(grey.size(), 2.0)), std::invalid_argument);
    cv::Mat floating(4, 4, CV_32FC3, cv::Scalar::all(0.5));
    EXPECT_THROW(applyGainField(floating, flatField(floating.size(), 2.0)), std::invalid_argument);
}

}  // namespace
}  // namespace stackalign
