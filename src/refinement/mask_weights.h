// SPDX-License-Identifier: Apache-2.0
// Where a refinement may look (the masks of its images): each image's mask on each level, less
// a margin for what the level's smoothing and gradients carry across its edge, and the
// template's pixels whose residuals count, those inside both images' masks, which multiply
// their other weights.
#pragma once

#include "refinement_models.h"

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign::refinement {

struct Level;

// An image's mask (CV_8U, 0 outside) on a level of `size`: the level's pixels wholly inside it,
// less kMaskMargin pixels next to any outside. Empty for an empty mask.
cv::Mat maskOnLevel(const cv::Mat& mask, cv::Size size);

// The level with its weights (CV_32F, 1 or 0 per template pixel) set from the two images' masks:
// 1 where the template's pixel lies inside its own mask and the model puts it inside the image's.
// Set once per level, from the model the level starts with: the margin of the masks covers what
// the model moves on it. The level as it is when neither image has a mask.
Level maskedLevel(const Level& level, const AffineModel& model);

// The weights of the pixels [run.start, run.end) of template row y: taper (indexed by column)
// times the level's weights there, in buffer; taper itself when the level has none.
const float* maskWeighted(const Level& level, int y, const float* taper, cv::Range run, std::vector<float>& buffer);

}  // namespace stackalign::refinement
