// SPDX-License-Identifier: Apache-2.0
// The turn that the pairs of a stack add up: a scale and a shift follow no turn, and turns too
// small for any one pair to be told about add up along the stack, frame after frame, against
// frame 0.
#pragma once

#include "stack_pairs.h"

#include <string>
#include <vector>

namespace stackalign {

// Per frame, against frame 0: the turn its chain of pairs adds up (radians) and, of the pairs on
// that chain, the most that one of them leaves at the corners on its own (full-image pixels).
struct ChainTurn {
    std::vector<double> angle;
    std::vector<double> largestPairLeft;
};

// Along the neighbour pairs, or across a pair that is neither confirmed nor a rough fit by the
// first bridge the images confirm; a pair whose turn could not be told adds none.
ChainTurn chainTurn(const std::vector<StackPair>& pairs, int frames, float workingScale);

// What a scale and a shift leave at the corners of a frame of `size` placed with scale `scale`
// when it turned by `angle` against frame 0 (full-image pixels).
double turnLeftAt(double angle, double scale, cv::Size size);

struct ChainTurnWarning {
    std::string message;  // empty: nothing to say
    int frame = 0;        // the frame it is about: the one the turns leave most at
    bool fails = false;   // the run is incomplete
};

// Frames whose chain leaves at least kNotableChainTurn at the corners, a pixel and more beyond
// what any one pair on it does on its own (that pair's warning says so), get one warning for the
// run, naming where it begins and where it leaves most; beyond kFailingChainTurn the run fails.
// transforms and sizes: each frame's placement and full size.
ChainTurnWarning chainTurnWarning(const ChainTurn& turn, const std::vector<Transform>& transforms,
                                  const std::vector<cv::Size>& sizes, const std::vector<std::string>& names);

// Full-image pixels at the corners.
constexpr double kNotableChainTurn = 2.0;
constexpr double kFailingChainTurn = 5.0;

}  // namespace stackalign
