// SPDX-License-Identifier: Apache-2.0
#include "chain_turn.h"

#include "console.h"

#include <algorithm>
#include <cmath>

namespace stackalign {
namespace {

// A pair that places its later frame: one that the images confirm, or a rough fit.
bool places(const StackPair& pair) {
    return pair.estimated && pair.outcome.fit != PairOutcome::Fit::None;
}

// Beyond what any single pair on its chain leaves on its own: by this many pixels the turns add up.
constexpr double kAddedUp = 1.0;

}  // namespace

ChainTurn chainTurn(const std::vector<StackPair>& pairs, int frames, float workingScale) {
    ChainTurn turn{std::vector<double>(std::max(frames, 0), 0.0), std::vector<double>(std::max(frames, 0), 0.0)};
    for (int k = 1; k < frames; ++k) {
        const StackPair* through = &pairs.at(k - 1);  // the neighbour pair
        if (!places(*through))
            for (const StackPair& p : pairs)
                if (p.kind == PairKind::Bridge && p.later == k && p.estimated &&
                    p.outcome.fit == PairOutcome::Fit::Confirmed) {
                    through = &p;
                    break;
                }
        const int from = through->earlier;
        turn.angle[k] = turn.angle[from];
        turn.largestPairLeft[k] = turn.largestPairLeft[from];
        if (!places(*through) || through->outcome.leftAtCorners < 0.0) continue;
        turn.angle[k] += through->outcome.turn;
        turn.largestPairLeft[k] = std::max(turn.largestPairLeft[k], through->outcome.leftAtCorners / workingScale);
    }
    return turn;
}

double turnLeftAt(double angle, double scale, cv::Size size) {
    return std::abs(std::sin(angle)) * std::abs(scale) * std::hypot(size.width - 1, size.height - 1) * 0.5;
}

ChainTurnWarning chainTurnWarning(const ChainTurn& turn, const std::vector<Transform>& transforms,
                                  const std::vector<cv::Size>& sizes, const std::vector<std::string>& names) {
    int first = -1, worst = -1;
    double most = 0.0;
    for (std::size_t k = 1; k < turn.angle.size(); ++k) {
        const double left = turnLeftAt(turn.angle[k], transforms.at(k).at<float>(0, 0), sizes.at(k));
        if (left < kNotableChainTurn || left < turn.largestPairLeft[k] + kAddedUp) continue;
        if (first < 0) first = static_cast<int>(k);
        if (left > most) most = left, worst = static_cast<int>(k);
    }
    ChainTurnWarning warning;
    if (worst < 0) return warning;
    const std::string about = "about " + std::to_string(static_cast<long>(std::ceil(most))) + " px";
    const std::string where =
        first == worst ? about + " at the corners of " + quoted(names[worst])
                       : std::to_string(static_cast<long>(kNotableChainTurn)) + " px or more at the corners from " +
                             quoted(names[first]) + " on, " + about + " at " + quoted(names[worst]);
    warning.message = "the frames' turns add up: against " + quoted(names[0]) + ", a scale and a shift leave " + where +
                      " (STACKALIGN_MOTION=similarity follows turns)";
    warning.frame = worst;
    warning.fails = most > kFailingChainTurn;
    return warning;
}

}  // namespace stackalign
