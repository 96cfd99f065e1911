// SPDX-License-Identifier: Apache-2.0
// Every frame of the stack placed on the reference frame by all the pairs the images confirmed at
// once, each pair in full-image pixels; a frame that none of them links to the reference hangs on
// its neighbour pair's fit.
#pragma once

#include "reference_frame.h"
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
    StackSolution solution;           // onto the reference
    // The frame every other is placed onto: it is written unchanged, every output takes its size,
    // and the crop and the covered area lie in its frame.
    int reference = 0;
    ReferenceGrounds referenceGrounds;  // why it is that frame
};

// The reference as the setting names it (chooseReference, from the confirmed pairs and the
// stack's detail).
PlacedStack placeFrames(const std::vector<StackPair>& pairs, const LoadedStack& stack,
                        const ReferenceSetting& reference = {});

// The size of the reference, that of every output.
inline cv::Size referenceSizeOf(const PlacedStack& placed, const LoadedStack& stack) {
    return stack.fullSizes.at(placed.reference);
}

}  // namespace stackalign
