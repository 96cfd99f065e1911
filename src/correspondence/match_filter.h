// SPDX-License-Identifier: Apache-2.0
// Keeps the matches of a pair that are close in appearance and in position, best first.
#pragma once

#include "types.h"

namespace stackalign {

constexpr float kDescriptorDistanceLimit = 40.0f;
constexpr int kRadiusDivisor = 300;
constexpr std::size_t kMatchBudget = 1000;

// Columns of working image 0 / 300 (integer division).
int positionRadiusFor(int workingColumns);

// Orders by distance, then queryIdx, then trainIdx.
bool matchLess(const cv::DMatch& a, const cv::DMatch& b);

// The matches within the distance limit, wherever their key points lie, sorted by matchLess.
MatchList similarMatches(const MatchList& matches);

// In place: drops matches farther than the limit or displaced by more than the radius,
// sorts by matchLess and keeps the best kMatchBudget.
void filterMatches(MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                   int positionRadius);

}  // namespace stackalign
