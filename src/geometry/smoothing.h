// SPDX-License-Identifier: Apache-2.0
// The smoothing the refinement works on: the binomial filter 1 8 28 56 70 56 28 8 1 (over 256)
// along both axes, a Gaussian of deviation 1.4 pixel to within a few per cent, kept as 256 times
// the mean so that 8-bit images keep their fractions in 16 bits.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// grey (8-bit or single precision, one channel) smoothed, times 256: 16-bit for 8-bit images
// (rounded to the nearest), single precision for single-precision ones. The borders are reflected
// about the edge pixels (dcb|abcd|cba). Images of fewer than 5 rows or columns come back
// unsmoothed (times 256).
cv::Mat binomialSmoothed(const cv::Mat& grey);

}  // namespace stackalign
