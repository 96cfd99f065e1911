// SPDX-License-Identifier: Apache-2.0
#include "stack_placement.h"

#include "chaining.h"
#include "pair_transforms.h"

#include <algorithm>

namespace stackalign {

namespace {

// A pair transform of working images as the map of the later full image onto the earlier one.
cv::Mat fullPairOf(const cv::Mat& pair, float workingScale) {
    return composeTransform(alignPixelCentres(pair, workingScale), identityTransform(), workingScale);
}

}  // namespace

// Every frame placed on the reference by all the confirmed pairs at once; a frame that none of
// them links to it hangs on its neighbour pair's fit.
PlacedStack placeFrames(const std::vector<StackPair>& pairs, const LoadedStack& stack,
                        const ReferenceSetting& reference) {
    PlacedStack placed{pairs, {}, {}, {}, 0, {}};
    std::vector<PairMeasurement> measurements;
    std::vector<cv::Mat> fallback(std::max(stack.imageCount, 1));
    for (const StackPair& pair : pairs) {
        placed.fullPairs.push_back(pair.estimated ? fullPairOf(pair.outcome.pair, stack.workingScale) : cv::Mat());
        const bool confirmed = pair.estimated && pair.outcome.fit == PairOutcome::Fit::Confirmed;
        placed.measured.push_back(confirmed ? static_cast<int>(measurements.size()) : -1);
        if (confirmed)
            measurements.push_back({pair.earlier, pair.later, placed.fullPairs.back(),
                                    pair.kind == PairKind::Skip ? kSkipShiftWeight : 1.0});
        if (pair.kind == PairKind::Neighbour) fallback.at(pair.later) = placed.fullPairs.back();
    }
    const ReferenceChoice choice = chooseReference(reference, stack.imageCount, measurements, stack.detail);
    placed.reference = choice.frame;
    placed.referenceGrounds = choice.grounds;
    placed.solution = solveStack(stack.imageCount, measurements, fallback, stack.fullSizes, placed.reference);
    return placed;
}

}  // namespace stackalign
