// SPDX-License-Identifier: Apache-2.0
// The levels a refinement climbs: each image in grey and lightly smoothed with its coarser
// levels and its cubic spline (refinementPyramid), and a pair's levels, from which the
// refinement runs coarse to fine.
#pragma once

#include "direct_refinement.h"

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign::refinement {

// One level of the pyramid: the image and the template (later image), grey, smoothed, both
// 16-bit or both single precision, and about the template's mean value (its finest level's).
// The finest level also holds the image's spline coefficients, which it is resampled from.
struct Level {
    cv::Mat image, templ;
    float mean = 0.0f;
    cv::Mat coefficients;
    int matrixRows = kNearReach.matrixRows;  // the step's matrices are summed over at least this many rows
    // Where the images' masks let the refinement look on this level (maskOnLevel); empty:
    // everywhere. The weights of the template's pixels from both (maskedLevel), once set.
    cv::Mat imageMask, templMask;
    cv::Mat weights;
};

// The pyramid of the pair, finest level first; both images in one depth, single precision when
// they come in two.
std::vector<Level> pyramidOf(const RefinementPyramid& earlier, const RefinementPyramid& later,
                             const RefinementReach& reach);

}  // namespace stackalign::refinement
