// SPDX-License-Identifier: Apache-2.0
// The frame every other frame is aligned onto, as the run's setting names it, chosen once every
// pair is in: the first, the middle or the last frame, a frame by its number, or (auto) the sharp
// frame nearest the middle of the most frames that confirmed pairs link together.
#pragma once

#include "stack_solve.h"
#include "types.h"

#include <vector>

namespace stackalign {

// A frame with less than this share of the detail of the sharpest frame it is linked to is taken
// for blurred (or blank), and auto passes over it.
constexpr double kSharpShare = 0.5;

// Why the reference is the frame it is.
struct ReferenceGrounds {
    ReferenceSetting::Rule rule = ReferenceSetting::Rule::First;
    int named = 0;           // Rule::Frame: the frame named, which may lie beyond the frames read
    // Auto: how many frames the largest group that confirmed pairs link together holds (0 when no
    // confirmed pair links any two frames), the middle frame of that group, and its detail as a
    // share of the sharpest one's in it.
    int linked = 0;
    int middle = 0;
    double middleDetailShare = 1.0;
};

struct ReferenceChoice {
    int frame = 0;
    ReferenceGrounds grounds;
};

// frames: the frames read (at least one); confirmed: the pairs the images confirmed; detail: each
// frame's detailEnergy (for auto; when empty, every frame counts as sharp). A frame number beyond
// the frames read gives the last of them.
//
// Auto takes the group with the most frames that confirmed pairs link together (the first of
// them by its first frame, where several are as large), its middle frame (as Rule::Middle takes
// the stack's), and of the group's frames with at least kSharpShare of the detail of its sharpest,
// the one nearest that middle (the earlier one of two as near). The frames of that group are all
// placed by confirmed pairs, and the middle one lies fewest pairs from the farthest of them, along
// which the pairs' errors add up; a frame blurred or blank has the least sure pairs, and its own
// output would be the one that fits the others least. Where no confirmed pair links any two frames,
// auto takes the first frame.
ReferenceChoice chooseReference(const ReferenceSetting& setting, int frames,
                                const std::vector<PairMeasurement>& confirmed, const std::vector<double>& detail);

}  // namespace stackalign
