// SPDX-License-Identifier: Apache-2.0
// Test support: values read from a run's JSON report (transforms, sizes, rectangles), and the
// share of real pixels that the outputs show, which the covered area is checked against.
#pragma once

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <vector>

namespace testsupport {

cv::Matx23d matrixOf(const nlohmann::json& value);
cv::Size sizeOf(const nlohmann::json& value);
cv::Rect rectOf(const nlohmann::json& value);

// All of a pixel's share is real.
constexpr unsigned char kReal = 255;

// Per pixel of the reference's frame, the smallest share of real pixels (kReal: all) that any
// output shows there: a full mask of each input (the report's frames, by size and transform)
// warped as the outputs are, with nothing outside it.
cv::Mat realShare(const nlohmann::json& frames, cv::Size reference);

// The smallest share within area (clipped to the share's frame).
double lowestIn(const cv::Mat& share, const cv::Rect& area);

// The rows and columns one pixel beyond each side of area that lie inside frame.
std::vector<cv::Rect> stripsAround(const cv::Rect& area, const cv::Rect& frame);

}  // namespace testsupport
