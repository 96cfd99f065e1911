// SPDX-License-Identifier: Apache-2.0
#include "pair_alignment.h"

#include "chaining.h"
#include "coarse_motion.h"
#include "direct_refinement.h"

#include <optional>
#include <vector>

namespace stackalign {
namespace {

// Working pixels at the corners: the match consensus confirms the estimate within this.
constexpr double kConfirmingDistance = 1.5;
// A candidate this close to the estimate's refinement is the same answer: the estimate stays.
constexpr double kSameAnswer = 0.5;

struct Candidate {
    cv::Mat pair;
    double agreement = 0.0;
};

// The refinement of a rough start, with a wide reach; empty when it does not converge.
cv::Mat refinedFromRoughStart(const PairImages& images, const std::optional<cv::Mat>& start, MotionModel motion) {
    return start ? refinePair(motion, images.earlier, images.later, *start, kWideReach) : cv::Mat();
}

void consider(const PairImages& images, const cv::Mat& pair, std::vector<Candidate>& candidates) {
    if (pair.empty() || !isConvincing(images.earlierBands, images.laterBands, pair)) return;
    candidates.push_back({pair, agreement(images.earlierBands, images.laterBands, pair)});
}

const Candidate& bestOf(const std::vector<Candidate>& candidates) {
    const Candidate* best = &candidates.front();
    for (const Candidate& c : candidates)
        if (c.agreement > best->agreement) best = &c;
    return *best;
}

}  // namespace

PairOutcome alignPair(const PairImages& images, const PairEvidence& evidence, MotionModel motion) {
    cv::Mat refined;
    if (!evidence.estimate.empty()) refined = refinePair(motion, images.earlier, images.later, evidence.estimate);
    const std::optional<cv::Mat> consensus =
        matchConsensus(evidence.similarMatches, *evidence.earlierKeyPoints, *evidence.laterKeyPoints, motion);
    const cv::Size size = images.later.size();
    if (!refined.empty() && (!consensus || cornerDistance(refined, *consensus, size) <= kConfirmingDistance) &&
        isConvincing(images.earlierBands, images.laterBands, refined))
        return {refined, true};

    // Optima of the intensities come first: the estimate's refinement, then refinements of
    // rough starts that do not assume a small motion. The rough starts as they stand serve only
    // when no refinement is confirmed.
    std::vector<Candidate> candidates;
    consider(images, refined, candidates);
    consider(images, refinedFromRoughStart(images, consensus, motion), candidates);
    if (candidates.empty())
        consider(images,
                 refinedFromRoughStart(images, searchScaleShift(images.earlierBands, images.laterBands), motion),
                 candidates);
    if (candidates.empty()) {
        consider(images, evidence.estimate, candidates);
        if (consensus) consider(images, *consensus, candidates);
    }
    if (candidates.empty()) return {identityTransform(), false};
    const Candidate& best = bestOf(candidates);
    if (!refined.empty() && cornerDistance(best.pair, refined, size) <= kSameAnswer) return {refined, true};
    return {best.pair, true};
}

}  // namespace stackalign
