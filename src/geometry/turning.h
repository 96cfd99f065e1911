// SPDX-License-Identifier: Apache-2.0
// How far the later image of a pair turned against the earlier one, from the matches that are
// similar in appearance: a scale, a turn and a shift fitted to them, and the scale and shift
// closest to that fit. A scale and shift cannot follow a turn; what it leaves grows with the
// distance from the centre.
#pragma once

#include "types.h"

#include <optional>

namespace stackalign {

struct MatchedTurn {
    cv::Matx23d fit;      // maps the later image onto the earlier one: ((a, -b, u), (b, a, v))
    cv::Mat closestPair;  // the pair transform (s, tx, ty) closest to the fit over the later image
};

// The fit of most of the matches (deterministic sampling), or nothing when too few agree.
std::optional<MatchedTurn> matchedTurn(const MatchList& matches, const KeyPointList& earlier,
                                       const KeyPointList& later, cv::Size laterSize);

// What the closest scale and shift leaves of the turn at the corners of an image of `size`.
double turnLeftAtCorners(const MatchedTurn& turn, cv::Size size);

// Largest distance, over the corners of an image of `size`, between where the fit and a pair
// transform (s, tx, ty) put them.
double distanceFromFit(const MatchedTurn& turn, const cv::Mat& pair, cv::Size size);

}  // namespace stackalign
