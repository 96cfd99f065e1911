// SPDX-License-Identifier: Apache-2.0
#include "chain_turn_warning.h"

#include "console.h"

#include <cmath>

namespace stackalign {

// Takes the measured excess from chainTurnExcess and words it as one warning, naming the frame
// where it becomes notable and the one where it is largest. The motion model picks the wording and
// the setting suggested.
ChainTurnWarning chainTurnWarning(const ChainTurn& turn, const std::vector<Transform>& transforms,
                                  const std::vector<cv::Size>& sizes, const std::vector<std::string>& names,
                                  int reference, MotionModel motion) {
    const ChainTurnExcess excess = chainTurnExcess(turn, transforms, sizes, reference, motion);
    const int first = excess.first, worst = excess.worst;
    ChainTurnWarning warning;
    // A negative worst means no frame to report; returning here leaves the message empty and keeps
    // -1 from indexing names below.
    if (worst < 0) return warning;
    // Rounded up, so an excess of 3.2 reads as 4 px and is not understated.
    const std::string about = "about " + std::to_string(static_cast<long>(std::ceil(excess.most))) + " px";
    // From the first frame on away from the reference: on after it, back before it.
    const std::string where =
        first == worst ? about + " at the corners of " + quoted(names[worst])
                       : std::to_string(static_cast<long>(kNotableChainTurn)) + " px or more at the corners from " +
                             quoted(names[first]) + (first < worst ? " on, " : " back, ") + about + " at " +
                             quoted(names[worst]);
    warning.message =
        motion == MotionModel::Shift
            ? "the frames' scales and turns add up: against " + quoted(names[reference]) + ", a shift leaves " + where +
                  " (STACKALIGN_MOTION=scale-shift follows scales, similarity turns as well)"
            : "the frames' turns add up: against " + quoted(names[reference]) + ", a scale and a shift leave " + where +
                  " (STACKALIGN_MOTION=similarity follows turns)";
    // Set only along with a message; on the early return frame stays 0, which is also a valid
    // index, so test the message first.
    warning.frame = worst;
    warning.fails = excess.fails();
    return warning;
}

}  // namespace stackalign
