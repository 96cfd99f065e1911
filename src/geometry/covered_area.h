// SPDX-License-Identifier: Apache-2.0
// The part of frame 0 that every aligned output shows with real pixels of its input, not with
// the reflected border that fills the rest: what a blend can use without cropping artefacts;
// and the part that one output shows so, for its alpha channel.
#pragma once

#include "types.h"

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign {

// The largest axis-aligned rectangle of a frame of referenceSize in which every output pixel
// is interpolated from its input alone. transforms[k] (2x3, ((a, -b, u), (b, a, v)), turned by
// any angle) maps an input of sizes[k] onto that frame; the rectangle lies inside the
// intersection of the images of their pixel centres, as large as whole pixels allow. Empty (0 by
// 0 at the origin) when they share no pixel.
cv::Rect coveredArea(const std::vector<cv::Mat>& transforms, const std::vector<cv::Size>& sizes, cv::Size referenceSize);

// Per row of a frame of referenceSize, the columns that the warp of an input of inputSize by
// transform interpolates from the input alone, by the rule that coveredArea applies to every
// input: each one's source position lies between the input's first and last pixel centres (to
// the 1/32 pixel the warp places it at), so that none of its bilinear weight falls on the
// reflected border. One range per row, the image of a convex footprint; empty where none.
OpaqueColumns columnsFromInput(const cv::Mat& transform, cv::Size inputSize, cv::Size referenceSize);

}  // namespace stackalign
