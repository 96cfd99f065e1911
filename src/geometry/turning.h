// SPDX-License-Identifier: Apache-2.0
// How far the later image of a pair turned against the earlier one, and what the scale and
// shift closest to that motion leaves at the corners: a scale and shift cannot follow a turn,
// and what it leaves grows with the distance from the centre.
#pragma once

#include "types.h"

namespace stackalign {

struct PairTurn {
    cv::Mat similarity;   // the pair transform ((a, -b, tx), (b, a, ty)), CV_32F
    cv::Mat closestPair;  // the pair transform (s, tx, ty) closest to it over the later image
};

// The turn of a similarity found for a pair whose later image has `size`.
PairTurn turnOf(const cv::Mat& similarity, cv::Size size);

// What the closest scale and shift leaves of the turn at the corners of an image of `size`.
double turnLeftAtCorners(const PairTurn& turn, cv::Size size);

}  // namespace stackalign
