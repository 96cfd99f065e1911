// SPDX-License-Identifier: Apache-2.0
#include "pair_alignment.h"

#include "chaining.h"
#include "coarse_motion.h"
#include "direct_refinement.h"
#include "turning.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace stackalign {
namespace {

// Working pixels at the corners: the match consensus confirms the estimate within this.
constexpr double kConfirmingDistance = 1.5;
// A candidate this close to the estimate's refinement is the same answer: the estimate stays.
constexpr double kSameAnswer = 0.5;

// How much better than the identity (or than not at all) the images must agree with a model
// that they do not confirm for it to be kept as a rough fit. Unrelated frames agree with their
// best model by up to about 0.03; neighbours that turned by 1 degree (which no scale and shift
// follows to the corners) by 0.08 to 0.16 more than with the identity.
constexpr double kClearlyBetter = 0.05;

struct Candidate {
    cv::Mat pair;
    double agreement = 0.0;
};

// The refinement of a rough start, with a wide reach; empty when it does not converge.
cv::Mat refinedFromRoughStart(const PairImages& images, const std::optional<cv::Mat>& start) {
    return start ? refineScaleShift(images.earlier, images.later, *start, kWideReach) : cv::Mat();
}

void consider(const PairImages& images, const cv::Mat& pair, std::vector<Candidate>& candidates) {
    if (pair.empty() || !isConvincing(images.earlierBands, images.laterBands, pair)) return;
    candidates.push_back({pair, agreement(images.earlierBands, images.laterBands, pair)});
}

// For a pair that the images confirm no model for: the scale and shift closest to the turn that
// the matches fit when the images agree with it clearly better than with the identity (it is
// right at the centre, where a scale and shift can be right at all; between a turned pair's
// models the agreement differs by no more than its noise), otherwise of the models tried the
// one they agree with best, when clearly better than with the identity; otherwise the identity.
PairOutcome roughFit(const PairImages& images, const std::vector<cv::Mat>& tried,
                     const std::optional<MatchedTurn>& turn) {
    // Images that agree with the identity less than not at all make no model look better.
    const double unmoved = std::max(0.0, agreement(images.earlierBands, images.laterBands, identityTransform()));
    const double clearly = unmoved + kClearlyBetter;
    const auto rough = [&](const cv::Mat& pair) {
        return PairOutcome{pair, PairOutcome::Fit::Rough,
                           turn ? distanceFromFit(*turn, pair, images.later.size()) : -1.0};
    };
    if (turn && agreement(images.earlierBands, images.laterBands, turn->closestPair) > clearly)
        return rough(turn->closestPair);
    const cv::Mat* best = nullptr;
    double bestAgreement = clearly;
    for (const cv::Mat& pair : tried) {
        if (pair.empty()) continue;
        const double a = agreement(images.earlierBands, images.laterBands, pair);
        if (a > bestAgreement) {
            bestAgreement = a;
            best = &pair;
        }
    }
    return best ? rough(*best) : PairOutcome{identityTransform(), PairOutcome::Fit::None};
}

// A pair the images confirm, with what a turn leaves of it at the corners.
PairOutcome confirmed(const cv::Mat& pair, const std::optional<MatchedTurn>& turn, cv::Size size) {
    return {pair, PairOutcome::Fit::Confirmed, turn ? turnLeftAtCorners(*turn, size) : -1.0};
}

const Candidate& bestOf(const std::vector<Candidate>& candidates) {
    const Candidate* best = &candidates.front();
    for (const Candidate& c : candidates)
        if (c.agreement > best->agreement) best = &c;
    return *best;
}

}  // namespace

PairOutcome alignPair(const PairImages& images, const PairEvidence& evidence) {
    cv::Mat refined;
    if (!evidence.estimate.empty()) refined = refineScaleShift(images.earlier, images.later, evidence.estimate);
    const std::optional<cv::Mat> consensus =
        matchConsensus(evidence.similarMatches, *evidence.earlierKeyPoints, *evidence.laterKeyPoints);
    const cv::Size size = images.later.size();
    const std::optional<MatchedTurn> turn =
        matchedTurn(evidence.similarMatches, *evidence.earlierKeyPoints, *evidence.laterKeyPoints, size);
    if (!refined.empty() && (!consensus || cornerDistance(refined, *consensus, size) <= kConfirmingDistance) &&
        isConvincing(images.earlierBands, images.laterBands, refined))
        return confirmed(refined, turn, size);

    // Optima of the intensities come first: the estimate's refinement, then refinements of
    // rough starts that do not assume a small motion. The rough starts as they stand serve only
    // when no refinement is confirmed.
    std::vector<cv::Mat> tried{refined, refinedFromRoughStart(images, consensus)};
    std::vector<Candidate> candidates;
    for (const cv::Mat& pair : tried) consider(images, pair, candidates);
    if (candidates.empty()) {
        const std::optional<cv::Mat> searched = searchScaleShift(images.earlierBands, images.laterBands);
        tried.push_back(refinedFromRoughStart(images, searched));
        consider(images, tried.back(), candidates);
        if (searched) tried.push_back(*searched);
    }
    if (candidates.empty()) {
        consider(images, evidence.estimate, candidates);
        if (consensus) consider(images, *consensus, candidates);
    }
    if (candidates.empty()) {
        tried.push_back(evidence.estimate);
        if (consensus) tried.push_back(*consensus);
        return roughFit(images, tried, turn);
    }
    const Candidate& best = bestOf(candidates);
    if (!refined.empty() && cornerDistance(best.pair, refined, size) <= kSameAnswer)
        return confirmed(refined, turn, size);
    return confirmed(best.pair, turn, size);
}

}  // namespace stackalign
