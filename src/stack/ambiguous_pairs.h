// SPDX-License-Identifier: Apache-2.0
// Neighbour pairs that the images leave ambiguous (a pattern that repeats, which a model displaced
// by a whole repeat fits nearly as well) settled from the pairs around them: a stack's motion is
// smooth, so the neighbour pairs on either side that are not ambiguous themselves, where they
// agree, predict the pair.
#pragma once

#include "stack_pairs.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace stackalign {

// Neighbour pairs on either side of an ambiguous one that its prediction is taken from.
constexpr int kSettlingReach = 4;

// The pair transform that the confirmed, unambiguous neighbour pairs within kSettlingReach of
// neighbour pair `ambiguous` predict for it (pairs[k] for k below `neighbours` holds frames k and
// k + 1; nothing after them is read): the mean of the nearest on either side, or of the two
// nearest on the one side that has them, where each lies within kSettlingShare of its repeat
// of the mean at the corners of a frame of `size`. Nothing otherwise.
std::optional<cv::Mat> predictedPair(const std::vector<StackPair>& pairs, int neighbours, int ambiguous,
                                     cv::Size size);

// Whether pair's frames span neighbour pair `neighbour` (frames neighbour and neighbour + 1).
bool spans(const StackPair& pair, int neighbour);

}  // namespace stackalign
