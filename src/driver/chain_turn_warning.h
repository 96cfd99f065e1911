// SPDX-License-Identifier: Apache-2.0
// The warning about the turn that the pairs of a stack add up against the reference frame, which
// a scale and a shift do not follow (with the shift model, the scales and turns, which a shift
// does not follow): where it begins and where it leaves most, worded for the console.
#pragma once

#include "chain_turn.h"

#include <string>
#include <vector>

namespace stackalign {

struct ChainTurnWarning {
    std::string message;  // empty: nothing to say
    int frame = 0;        // the frame it is about: the one the turns leave most at
    bool fails = false;   // the run is incomplete
};

// One warning for the run about the frames of chainTurnExcess (chain_turn.h), if any.
ChainTurnWarning chainTurnWarning(const ChainTurn& turn, const std::vector<Transform>& transforms,
                                  const std::vector<cv::Size>& sizes, const std::vector<std::string>& names,
                                  int reference = 0, MotionModel motion = MotionModel::ScaleShift);

}  // namespace stackalign
