// SPDX-License-Identifier: Apache-2.0
// The matches of neighbouring images, several pairs at a time: each image's key points matched
// with the next image's, then kept where they lie within the radius of a small move, and those
// close in appearance wherever they lie kept apart for pairs that moved further.
#pragma once

#include "stack_intake.h"
#include "types.h"

#include <functional>
#include <vector>

namespace stackalign {

// Each image's key points matched with the next image's; matched() once per pair, from any thread.
std::vector<MatchList> matchNeighbours(const LoadedStack& stack, int threads, const std::function<void()>& matched);

// Filters every pair's matches in place; returns each pair's matches that are close in
// appearance wherever their key points lie, for pairs that moved more than the radius allows.
std::vector<MatchList> filterNeighbourMatches(std::vector<MatchList>& matches, const LoadedStack& stack, int radius,
                                              int threads);

}  // namespace stackalign
