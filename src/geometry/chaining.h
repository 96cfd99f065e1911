// SPDX-License-Identifier: Apache-2.0
// Chaining pair transforms onto image 0 and resampling an image onto image 0's frame.
#pragma once

#include "types.h"

namespace stackalign {

// The map of image i onto image 0 in full-image pixels: previous applied after pair, whose
// shift is brought from working to full-image pixels by dividing it by workingScale.
Transform composeTransform(const cv::Mat& pair, const Transform& previous, float workingScale);

// The pair transform with its shift corrected for the grid of the working images: working
// pixel x lies at (x + 0.5) / scale - 0.5 of its full image, so that composeTransform's
// division of the shift by the working scale gives the exact map between the full images.
// The correction is (A - I)(1, 1)(scale - 1) / 2 for the pair's linear part A.
cv::Mat alignPixelCentres(const cv::Mat& pair, float workingScale);

// The image resampled by transform (forward map, bilinear, reflected border) at referenceSize.
cv::Mat warpToReference(const cv::Mat& image, const Transform& transform, cv::Size referenceSize);
// The same into aligned, whose buffer is reused when it already has the right size and type.
// Images of 32000 pixels or more on a side are warped in tiles.
void warpToReference(const cv::Mat& image, const Transform& transform, cv::Size referenceSize, cv::Mat& aligned);

// The warp of warpToReference done tile by tile (tiles of at most tileSide pixels of the
// output, each read from the part of the source it needs).
void warpInTiles(const cv::Mat& image, const Transform& transform, cv::Size referenceSize, cv::Mat& aligned,
                 int tileSide);

}  // namespace stackalign
