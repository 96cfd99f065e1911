// SPDX-License-Identifier: Apache-2.0
#include "neighbour_matches.h"

#include "match_filter.h"
#include "matching.h"
#include "parallel.h"

#include <algorithm>

namespace stackalign {

// Each image's key points matched with the next image's; matched() once per pair, from any thread.
std::vector<MatchList> matchNeighbours(const LoadedStack& stack, int threads, const std::function<void()>& matched) {
    std::vector<MatchList> matches(std::max(stack.imageCount - 1, 0));
    parallelFor(static_cast<int>(matches.size()), threads, [&](int pair) {
        matches[pair] = matchDescriptors(stack.descriptors.at(pair), stack.descriptors.at(pair + 1));
        matched();
    });
    return matches;
}

// Filters every pair's matches in place; returns each pair's matches that are close in
// appearance wherever their key points lie, for pairs that moved more than the radius allows.
std::vector<MatchList> filterNeighbourMatches(std::vector<MatchList>& matches, const LoadedStack& stack, int radius,
                                              int threads) {
    std::vector<MatchList> similar(matches.size());
    parallelFor(static_cast<int>(matches.size()), threads, [&](int pair) {
        similar[pair] = similarMatches(matches[pair]);
        filterMatches(matches[pair], stack.keyPoints.at(pair), stack.keyPoints.at(pair + 1), radius);
    });
    return similar;
}

}  // namespace stackalign
