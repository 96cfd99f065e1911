// SPDX-License-Identifier: Apache-2.0
// Keeps the matches of a pair that are close in appearance and in position, sorted best
// first and capped. Neighbouring frames are taken from nearly the same place, so a true
// match joins two key points that lie close together without any transform applied.
#include "match_filter.h"

#include <algorithm>
#include <tuple>

namespace stackalign {
namespace {

bool tooDifferent(const cv::DMatch& match) { return match.distance > kDescriptorDistanceLimit; }

// Squared displacement between the two key points of a match, in single precision.
float squaredDisplacement(const cv::DMatch& match, const KeyPointList& earlier,
                          const KeyPointList& later) {
    const cv::Point2f& a = earlier.at(match.queryIdx).pt;
    const cv::Point2f& b = later.at(match.trainIdx).pt;
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return dx * dx + dy * dy;
}

}  // namespace

int positionRadiusFor(int workingColumns) { return workingColumns / kRadiusDivisor; }

bool matchLess(const cv::DMatch& a, const cv::DMatch& b) {
    return std::tie(a.distance, a.queryIdx, a.trainIdx) <
           std::tie(b.distance, b.queryIdx, b.trainIdx);
}

MatchList similarMatches(const MatchList& matches) {
    MatchList similar = matches;
    std::erase_if(similar, tooDifferent);
    std::sort(similar.begin(), similar.end(), matchLess);
    return similar;
}

void filterMatches(MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                   int positionRadius) {
    std::erase_if(matches, tooDifferent);

    const double radiusSquared = static_cast<double>(positionRadius) * positionRadius;
    std::erase_if(matches, [&](const cv::DMatch& match) {
        return static_cast<double>(squaredDisplacement(match, earlier, later)) > radiusSquared;
    });

    std::sort(matches.begin(), matches.end(), matchLess);
    if (matches.size() > kMatchBudget) {
        matches.resize(kMatchBudget);
    }
}

}  // namespace stackalign
