// SPDX-License-Identifier: Apache-2.0
#include "chain_turn.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace stackalign {
namespace {

// A pair that places its later frame: one that the images confirm, or a rough fit.
bool places(const StackPair& pair) {
    return pair.estimated && pair.outcome.fit != PairOutcome::Fit::None;
}

// Beyond what any single pair on its chain leaves on its own: by this many pixels the turns add up.
constexpr double kAddedUp = 1.0;

// The pair a frame's chain reaches the frame on its reference side through: its neighbour pair
// on that side, or where that places nothing, the first confirmed bridge from that side.
const StackPair& pairTowardsReference(const std::vector<StackPair>& pairs, int k, int reference) {
    const bool after = k > reference;
    const StackPair& neighbour = pairs.at(after ? k - 1 : k);
    if (places(neighbour)) return neighbour;
    for (const StackPair& p : pairs)
        if (p.kind == PairKind::Bridge && p.estimated && p.outcome.fit == PairOutcome::Fit::Confirmed &&
            (after ? p.later == k && p.earlier >= reference : p.earlier == k && p.later <= reference))
            return p;
    return neighbour;
}

}  // namespace

ChainTurn chainTurn(const std::vector<StackPair>& pairs, int frames, float workingScale, int reference) {
    const std::vector<double> none(std::max(frames, 0), 0.0);
    ChainTurn turn{none, none, none};
    std::vector<int> order;
    for (int k = reference + 1; k < frames; ++k) order.push_back(k);
    for (int k = reference - 1; k >= 0; --k) order.push_back(k);
    for (const int k : order) {
        const StackPair& through = pairTowardsReference(pairs, k, reference);
        const bool after = k > reference;
        const int from = after ? through.earlier : through.later;
        turn.angle[k] = turn.angle[from];
        turn.largestPairLeft[k] = turn.largestPairLeft[from];
        turn.logScale[k] = turn.logScale[from];
        if (!places(through) || through.outcome.leftAtCorners < 0.0) continue;
        // The pair turns (and, measured for a shift, scales) its later frame against its earlier one.
        turn.angle[k] += after ? through.outcome.turn : -through.outcome.turn;
        turn.logScale[k] += (after ? 1.0 : -1.0) * std::log(through.outcome.scale);
        turn.largestPairLeft[k] = std::max(turn.largestPairLeft[k], through.outcome.leftAtCorners / workingScale);
    }
    return turn;
}

double turnLeftAt(double angle, double scale, cv::Size size) {
    return std::abs(std::sin(angle)) * std::abs(scale) * std::hypot(size.width - 1, size.height - 1) * 0.5;
}

// The frame's corners lie half its diagonal from its centre, and the two maps differ by A - 1
// there, with A = exp(logScale + i angle).
double shiftLeftAt(double angle, double logScale, cv::Size size) {
    const std::complex<double> linear = std::exp(std::complex<double>(logScale, angle));
    return std::abs(linear - 1.0) * std::hypot(size.width - 1, size.height - 1) * 0.5;
}

ChainTurnExcess chainTurnExcess(const ChainTurn& turn, const std::vector<Transform>& transforms,
                                const std::vector<cv::Size>& sizes, int reference, MotionModel motion) {
    ChainTurnExcess excess;
    std::vector<int> frames;
    for (std::size_t k = 0; k < turn.angle.size(); ++k) {  // the reference's angle is 0
        const double left = motion == MotionModel::Shift
                                ? shiftLeftAt(turn.angle[k], turn.logScale[k], sizes.at(k))
                                : turnLeftAt(turn.angle[k], transforms.at(k).at<float>(0, 0), sizes.at(k));
        if (left < kNotableChainTurn || left < turn.largestPairLeft[k] + kAddedUp) continue;
        frames.push_back(static_cast<int>(k));
        if (left > excess.most) excess.most = left, excess.worst = static_cast<int>(k);
    }
    // The first is the one nearest the reference on the worst one's side.
    for (const int k : frames)
        if ((k > reference) == (excess.worst > reference) &&
            (excess.first < 0 || std::abs(k - reference) < std::abs(excess.first - reference)))
            excess.first = k;
    return excess;
}

}  // namespace stackalign
