// SPDX-License-Identifier: Apache-2.0
// Reading one image, the working scale decided from image 0, and the downscaled working
// images on which all feature work is done.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

// Decodes one image file into 8-bit, three-channel BGR; empty when it cannot be read.
cv::Mat loadImage(const std::string& name);

// Decodes a file of floating-point samples (intensities 0 to 1) into 8-bit, three-channel BGR,
// 0 to 1 spread over 0 to 255 as 16-bit samples are spread by loadImage; empty when unreadable.
cv::Mat loadFloatImage(const std::string& name);

// 1/d for d = 1 below 2000 rows, otherwise d = rows / 1000; for a frame far wider than tall,
// d grows further until the working image has at most 12 million pixels.
float workingScaleFor(cv::Size frame);

// The full image resized by the working scale in both directions (INTER_LINEAR).
cv::Mat makeWorkingImage(const cv::Mat& full, float workingScale);

}  // namespace stackalign
