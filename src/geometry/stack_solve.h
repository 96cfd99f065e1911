// SPDX-License-Identifier: Apache-2.0
// Every frame's transform onto frame 0 from all the pairs measured between frames, neighbours
// and frames further apart alike: robust least squares in the logarithm of the linear part and in
// the shift, frame 0 fixed. A frame that no confirmed pair links to frame 0 hangs on its own
// neighbour's fit, as a plain chain would place it.
#pragma once

#include "types.h"

#include <vector>

namespace stackalign {

// One measured pair: the map of frame `later` onto frame `earlier` (2x3 CV_32F, full-image
// pixels, ((a, -b, tx), (b, a, ty))).
struct PairMeasurement {
    int earlier = 0;
    int later = 0;
    cv::Mat pair;
    double shiftWeight = 1.0;  // its weight in the shifts' least squares (1 in the scales')
};

struct StackSolution {
    std::vector<Transform> transforms;   // per frame, onto frame 0 (2x3 CV_32F)
    std::vector<bool> placed;            // per frame: linked to frame 0 by measured pairs
    std::vector<int> anchor;             // per frame: the first frame of those linked to it, which
                                         // hangs on its fallback (0 for frames placed)
    std::vector<bool> kept;              // per measurement: the solve agreed with it
    std::vector<double> pairResidual;    // per measurement: how far the solution lies from it
                                         // at the later frame's corners, in pixels
    std::vector<double> frameResidual;   // per frame: the largest residual of its kept pairs
};

// frames: the frame count; sizes: each frame's size (for the corners); fallback[k] (k >= 1): the
// map of frame k onto frame k-1 to use when no measurement links frame k to frame 0 (the
// neighbour pair's rough fit, or the identity). Measurements must name frames within range,
// earlier < later.
StackSolution solveStack(int frames, const std::vector<PairMeasurement>& measurements,
                         const std::vector<cv::Mat>& fallback, const std::vector<cv::Size>& sizes);

}  // namespace stackalign
