// SPDX-License-Identifier: Apache-2.0
// The light smoothing the refinement works on: the binomial filter 1 4 6 4 1 (over 16) along
// both axes, a Gaussian of deviation 1 pixel to within a few per cent, kept as the weighted
// sums (256 times the mean) so that 8-bit images come back exactly in 16 bits.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// grey (8-bit or single precision, one channel) smoothed, times 256: 16-bit for 8-bit images,
// single precision for single-precision ones. The borders are reflected about the edge pixels
// (dcb|abcd|cba). Images of fewer than 3 rows or columns come back unsmoothed (times 256).
cv::Mat binomialSmoothed(const cv::Mat& grey);

}  // namespace stackalign
