// SPDX-License-Identifier: Apache-2.0
// Every frame of the stack placed on frame 0 by all the pairs the images confirmed at once, each
// pair in full-image pixels; a frame that none of them reaches hangs on its neighbour pair's fit.
#pragma once

#include "stack_intake.h"
#include "stack_pairs.h"
#include "stack_solve.h"

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign {

struct PlacedStack {
    std::vector<StackPair> pairs;
    std::vector<int> measured;        // per pair: its index among the solve's measurements, or -1
    std::vector<cv::Mat> fullPairs;   // per pair, in full-image pixels
    StackSolution solution;
};

PlacedStack placeFrames(const std::vector<StackPair>& pairs, const LoadedStack& stack);

}  // namespace stackalign
