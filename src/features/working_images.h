// SPDX-License-Identifier: Apache-2.0
// The working scale decided from image 0, and the downscaled working images, made from decoded
// full images, on which all feature work is done.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// 1/d for d = 1 below 2000 rows, otherwise d = rows / 1000; for a frame far wider than tall,
// d grows further until the working image has at most 12 million pixels.
float workingScaleFor(cv::Size frame);

// A later frame whose working image at frame 0's working scale would have more pixels than frame
// 0's own may have (12 million) is worked on, warped and written from a copy reduced as a whole
// to the largest size within that bound, so that the work on every frame stays bounded whatever
// its size; other frames keep theirs.
cv::Size workedFrameSize(cv::Size frame, float workingScale);
// The pixels of a frame of that many pixels as it is worked on.
double workedPixels(double pixels, float workingScale);

// The full image resized by the working scale in both directions (INTER_LINEAR).
cv::Mat makeWorkingImage(const cv::Mat& full, float workingScale);

// A mask (CV_8U, 255 where the estimation may look, 0 where it must not) brought to the size of
// a working image: a working pixel lies inside where at least half of it does.
cv::Mat makeWorkingMask(const cv::Mat& mask, cv::Size workingSize);

}  // namespace stackalign
