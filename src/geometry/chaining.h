// SPDX-License-Identifier: Apache-2.0
// Chaining pair transforms onto image 0 and resampling an image onto image 0's frame.
#pragma once

#include "types.h"

namespace stackalign {

Transform identityTransform();

// The pair transform ((s, 0, tx), (0, s, ty)), CV_32F.
cv::Mat pairTransform(double s, double tx, double ty);

// The pair transform of a similarity ((a, -b, tx), (b, a, ty)), CV_32F.
cv::Mat similarityTransform(double a, double b, double tx, double ty);

// The pair transform (s, tx, ty) in the pixels of both images resized by factor, where resized
// pixel x lies at (x + 0.5) / factor - 0.5: the scale stays, the shift becomes
// factor * t + (s - 1)(1 - factor) / 2.
cv::Matx23d resizedPair(double s, double tx, double ty, double factor);
// The same for a pair transform of either form: the linear part A stays, the shift becomes
// factor * t + (A - I)(1, 1)(1 - factor) / 2.
cv::Matx23d resizedPair(const cv::Mat& pair, double factor);

// Largest distance, over the corners of an image of `size`, between where two pair transforms
// (or two transforms of the same form) put them.
double cornerDistance(const cv::Mat& a, const cv::Mat& b, cv::Size size);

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
