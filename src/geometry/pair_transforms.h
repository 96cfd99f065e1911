// SPDX-License-Identifier: Apache-2.0
// Pair transforms, the maps of one image of a pair onto the other: making them, bringing them
// to the pixels of resized images, and how far two of them lie apart. Used by the estimation,
// the check of each pair on the images, the rough starts and the chaining alike.
#pragma once

#include "types.h"

namespace stackalign {

Transform identityTransform();

// The pair transform ((s, 0, tx), (0, s, ty)), CV_32F.
cv::Mat pairTransform(double s, double tx, double ty);

// The pair transform of a similarity ((a, -b, tx), (b, a, ty)), CV_32F.
cv::Mat similarityTransform(double a, double b, double tx, double ty);

// The shift ((1, 0, tx), (0, 1, ty)) closest to a pair transform of any form over a later image
// of `size`: the one that moves the image's centre where the pair does.
cv::Mat closestShiftPair(const cv::Mat& pair, cv::Size size);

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

}  // namespace stackalign
