// SPDX-License-Identifier: Apache-2.0
// An earlier run's transforms applied to the stack instead of estimated: brought to the frames'
// size when they are the earlier run's frames resized by one factor (previews and full-size
// exports of the same shots), and every image written with them.
#pragma once

#include "stack_alignment.h"
#include "stack_intake.h"
#include "types.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace stackalign {

// The transforms for this run's frames, or the first frame whose size does not fit.
struct FittedTransforms {
    std::vector<Transform> transforms;  // per frame of this run, onto the reference; empty when a frame misfits
    double factor = 1.0;  // this run's frames' size over the earlier run's
    int misfit = -1;      // the first frame that is not the earlier one's size times factor, or -1
    cv::Size expected;    // that frame's earlier size times factor, rounded
};

// The earlier transforms (onto the reference, of frames of reportedSizes) for the frames of `sizes`
// (this run's, no more than the earlier run's). The factor comes from frame 0's larger side;
// every frame's width and height must be its earlier ones times the factor within a pixel. The
// linear part of each transform stays and its shift is brought to the resized frames' pixels,
// whose centres keep their place (resized pixel x lies at (x + 0.5) / factor - 0.5); at a
// factor of 1 the transforms stay as they are.
FittedTransforms fitTransforms(const std::vector<Transform>& transforms, const std::vector<cv::Size>& reportedSizes,
                               const std::vector<cv::Size>& sizes);

// Writes every image of the stack with transforms (one per image onto image reference, whose own
// is the identity; the reference one of the images read), as estimateAndWrite writes the
// estimated ones: the reference unchanged, the crop when asked for, then every output on the
// run's threads. Nothing is estimated: the placed stack has the transforms and
// no pair, no frame placed by pairs; events.placed comes once before the first output is
// written, neighbourEstimated never.
AlignedStack writeWithTransforms(LoadedStack& stack, const std::vector<std::string>& names,
                                 const std::vector<Transform>& transforms, int reference,
                                 const AlignmentSettings& alignment,
                                 const AlignmentEvents& events);

}  // namespace stackalign
