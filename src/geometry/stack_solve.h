// SPDX-License-Identifier: Apache-2.0
// Every frame's transform onto the reference frame (frame 0 unless the run names another) from all
// the pairs measured between frames, neighbours and frames further apart alike: robust least
// squares in the logarithm of the linear part and in the shift, the reference fixed. A frame that
// no confirmed pair links to the reference hangs on its neighbour's fit on the reference's side,
// as a plain chain from the reference would place it.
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
    std::vector<Transform> transforms;   // per frame, onto the reference (2x3 CV_32F; the
                                         // reference's own the identity)
    std::vector<bool> placed;            // per frame: linked to the reference by measured pairs
    std::vector<int> anchor;             // per frame: the frame nearest the reference of those
                                         // linked to it, which hangs on its neighbour on the
                                         // reference's side by a fallback (the reference for
                                         // frames placed)
    std::vector<bool> kept;              // per measurement: the solve agreed with it
    std::vector<double> pairResidual;    // per measurement: how far the solution lies from it
                                         // at the later frame's corners, in pixels
    std::vector<double> frameResidual;   // per frame: the largest residual of its kept pairs
};

// frames: the frame count; sizes: each frame's size (for the corners); fallback[k] (k >= 1): the
// map of frame k onto frame k-1 to use when no measurement links the two to the reference (the
// neighbour pair's rough fit, or the identity): a frame after the reference hangs on frame k-1 by
// it, a frame k-1 before the reference on frame k by its inverse. Measurements must name frames
// within range, earlier < later; reference, a frame within range.
StackSolution solveStack(int frames, const std::vector<PairMeasurement>& measurements,
                         const std::vector<cv::Mat>& fallback, const std::vector<cv::Size>& sizes, int reference = 0);

}  // namespace stackalign
