// SPDX-License-Identifier: Apache-2.0
#include "ambiguous_pairs.h"

#include "pair_transforms.h"

#include <algorithm>
#include <cstdlib>

namespace stackalign {

namespace {

// A neighbour pair that can predict another: confirmed, and not ambiguous itself.
bool predicts(const StackPair& pair) {
    return pair.estimated && pair.outcome.fit == PairOutcome::Fit::Confirmed && pair.outcome.repeat == 0.0;
}

// The pairs that predict, nearest first, on one side of `ambiguous` (step -1 or 1) within
// kSettlingReach.
std::vector<int> predictorsOn(const std::vector<StackPair>& pairs, int neighbours, int ambiguous, int step) {
    std::vector<int> found;
    for (int p = ambiguous + step; p >= 0 && p < neighbours && std::abs(p - ambiguous) <= kSettlingReach; p += step)
        if (predicts(pairs.at(p))) found.push_back(p);
    return found;
}

}  // namespace

std::optional<cv::Mat> predictedPair(const std::vector<StackPair>& pairs, int neighbours, int ambiguous,
                                     cv::Size size) {
    const std::vector<int> before = predictorsOn(pairs, neighbours, ambiguous, -1);
    const std::vector<int> after = predictorsOn(pairs, neighbours, ambiguous, 1);
    std::vector<int> chosen;
    if (!before.empty() && !after.empty())
        chosen = {before.front(), after.front()};
    else if (before.size() >= 2)
        chosen = {before[0], before[1]};
    else if (after.size() >= 2)
        chosen = {after[0], after[1]};
    else
        return std::nullopt;
    const cv::Mat& first = pairs[chosen[0]].outcome.pair;
    const cv::Mat& second = pairs[chosen[1]].outcome.pair;
    const cv::Mat mean = (first + second) / 2.0;
    const double near = kSettlingShare * pairs.at(ambiguous).outcome.repeat;
    if (cornerDistance(first, mean, size) > near) return std::nullopt;  // as far as the second
    return mean;
}

bool spans(const StackPair& pair, int neighbour) { return pair.earlier <= neighbour && neighbour < pair.later; }

}  // namespace stackalign
