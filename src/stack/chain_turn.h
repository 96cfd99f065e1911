// SPDX-License-Identifier: Apache-2.0
// The turn that the pairs of a stack add up: a scale and a shift follow no turn, and turns too
// small for any one pair to be told about add up along the stack, frame after frame, against
// the reference frame. A shift alone follows no change of scale either, and the scales add up
// alike.
#pragma once

#include "stack_pairs.h"

#include <vector>

namespace stackalign {

// Per frame, against the reference: the turn its chain of pairs adds up (radians), the logarithm
// of the scale it adds up (0 unless the pairs are shifts) and, of the pairs on that chain, the
// most that one of them leaves at the corners on its own (full-image pixels).
struct ChainTurn {
    std::vector<double> angle;
    std::vector<double> largestPairLeft;
    std::vector<double> logScale;
};

// Full-image pixels at the corners.
constexpr double kNotableChainTurn = 2.0;
constexpr double kFailingChainTurn = 5.0;

// Along the neighbour pairs outwards from the reference, or across a pair that is neither
// confirmed nor a rough fit by the first bridge the images confirm from the reference's side; a
// pair whose turn could not be told adds none.
ChainTurn chainTurn(const std::vector<StackPair>& pairs, int frames, float workingScale, int reference = 0);

// What a scale and a shift leave at the corners of a frame of `size` placed with scale `scale`
// when it turned by `angle` against the reference (full-image pixels).
double turnLeftAt(double angle, double scale, cv::Size size);

// What a shift leaves at the corners of a frame of `size` that scaled by exp(logScale) and turned
// by `angle` against the reference (full-image pixels).
double shiftLeftAt(double angle, double logScale, cv::Size size);

// The frames whose chain leaves at least kNotableChainTurn at the corners, a pixel and more beyond
// what any one pair on it does on its own (that pair's warning says so): the one the turns leave
// most at, with how much (full-image pixels), and the first of them on its side of the reference,
// counted from the reference; beyond kFailingChainTurn the run is incomplete. transforms and
// sizes: each frame's placement and full size; motion: the run's (with the shift model, what a
// shift leaves of the scales and the turns).
struct ChainTurnExcess {
    int first = -1;  // -1: no frame
    int worst = -1;
    double most = 0.0;
    bool fails() const { return most > kFailingChainTurn; }
};

ChainTurnExcess chainTurnExcess(const ChainTurn& turn, const std::vector<Transform>& transforms,
                                const std::vector<cv::Size>& sizes, int reference = 0,
                                MotionModel motion = MotionModel::ScaleShift);

}  // namespace stackalign
