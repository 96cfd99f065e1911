// SPDX-License-Identifier: Apache-2.0
#include "chain_turn.h"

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

ChainTurnExcess chainTurnExcess(const ChainTurn& turn, const std::vector<Transform>& transforms,
                                const std::vector<cv::Size>& sizes) {
    ChainTurnExcess excess;
    for (std::size_t k = 1; k < turn.angle.size(); ++k) {
        const double left = turnLeftAt(turn.angle[k], transforms.at(k).at<float>(0, 0), sizes.at(k));
        if (left < kNotableChainTurn || left < turn.largestPairLeft[k] + kAddedUp) continue;
        if (excess.first < 0) excess.first = static_cast<int>(k);
        if (left > excess.most) excess.most = left, excess.worst = static_cast<int>(k);
    }
    return excess;
}

}  // namespace stackalign
