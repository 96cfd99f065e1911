// SPDX-License-Identifier: Apache-2.0
#include "pair_alignment.h"

#include "coarse_motion.h"
#include "direct_refinement.h"
#include "pair_transforms.h"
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
// Working pixels at the corners: a wide refinement from a rough start this close to an optimum
// ends at it. On the shared photographed stacks such starts lay 0.3 to 4.3 pixels from the
// optimum, and their refinements ended on it to a thousandth of a pixel.
constexpr double kSameOptimum = 6.0;
struct Candidate {
    cv::Mat pair;
    double agreement = 0.0;
};

// The pair's two refinement pyramids: the caller's, or made on first use.
class Pyramids {
public:
    explicit Pyramids(const PairImages& images) : images_(images) {}
    const RefinementPyramid& earlier() { return get(images_.earlierPyramid, images_.earlier, earlier_); }
    const RefinementPyramid& later() { return get(images_.laterPyramid, images_.later, later_); }

private:
    static const RefinementPyramid& get(const std::shared_ptr<const RefinementPyramid>& given, const cv::Mat& image,
                                        std::optional<RefinementPyramid>& made) {
        if (given) return *given;
        if (!made) made = refinementPyramid(image);
        return *made;
    }
    const PairImages& images_;
    std::optional<RefinementPyramid> earlier_, later_;
};

// The refinement of a rough start, with a wide reach; empty when it does not converge. A start
// this close to an optimum that the estimate's refinement reached beyond its own reach refines to
// that optimum, which then serves as it is.
cv::Mat refinedFromRoughStart(Pyramids& pyramids, const std::optional<cv::Mat>& start, MotionModel motion,
                              const cv::Mat& optimumBeyondReach, cv::Size size) {
    if (!start) return {};
    if (!optimumBeyondReach.empty() && cornerDistance(*start, optimumBeyondReach, size) <= kSameOptimum)
        return optimumBeyondReach;
    return refinePair(motion, pyramids.earlier(), pyramids.later(), *start, kWideReach);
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

// A confirmed pair with what a turn leaves at its corners. refinedTurn: the turn its own
// refinement measured at full working resolution, when the pair is that refinement; it is what
// the turns along the stack add up from, since the turn of the matches or of the reduced images
// errs by several thousandths of a degree per pair (pixels over a long stack).
PairOutcome confirmed(const PairImages& images, const cv::Mat& pair, MotionModel motion,
                      const std::optional<PairTurn>& matched, std::optional<double> refinedTurn = std::nullopt) {
    PairOutcome outcome{pair, PairOutcome::Fit::Confirmed};
    if (motion == MotionModel::Similarity || !matched) return outcome;
    outcome.leftAtCorners =
        measuredTurnLeft(images.earlierBands, images.laterBands, pair, *matched, images.later.size(), &outcome.turn);
    if (refinedTurn && outcome.leftAtCorners >= 0.0) outcome.turn = *refinedTurn;
    return outcome;
}

// For a pair that the images confirm no model for. When they confirm a similarity (the pair
// turned), the scale and shift closest to it, which is right at the centre, where a scale and
// shift can be right at all, and what it leaves at the corners against that similarity, which the
// images vouch for. Otherwise the identity: a model that the images do not confirm may lie
// anywhere (frames of another scene, or turned by 90 degrees, agree with some models a little
// better than with none), and nothing would tell how far it is off.
PairOutcome roughFit(const PairImages& images, Pyramids& pyramids, const std::optional<PairTurn>& matched) {
    const cv::Mat similarity = matched ? confirmedTurn(pyramids.earlier(), pyramids.later(), images.earlierBands,
                                                       images.laterBands, *matched)
                                       : cv::Mat();
    if (similarity.empty()) return {identityTransform(), PairOutcome::Fit::None};
    const cv::Size size = images.later.size();
    const PairTurn turn = turnOf(similarity, size);
    return {turn.closestPair, PairOutcome::Fit::Rough, cornerDistance(turn.similarity, turn.closestPair, size),
            turnAngle(similarity)};
}

}  // namespace

PairOutcome alignPair(const PairImages& images, const PairEvidence& evidence, MotionModel motion, PairNeed need) {
    Pyramids pyramids(images);
    const ReachedRefinement near =
        evidence.estimate.empty()
            ? ReachedRefinement{}
            : refinePairAnywhere(motion, pyramids.earlier(), pyramids.later(), evidence.estimate);
    const cv::Mat& refined = near.pair;
    const std::optional<cv::Mat> consensus =
        matchConsensus(evidence.similarMatches, *evidence.earlierKeyPoints, *evidence.laterKeyPoints, motion);
    const cv::Size size = images.later.size();
    // A similarity follows a turn itself; a scale and shift is told how far the pair turned.
    const std::optional<PairTurn> matched =
        motion == MotionModel::ScaleShift
            ? matchedTurn(evidence.similarMatches, *evidence.earlierKeyPoints, *evidence.laterKeyPoints, size)
            : std::nullopt;
    if (!refined.empty() && (!consensus || cornerDistance(refined, *consensus, size) <= kConfirmingDistance) &&
        isConvincing(images.earlierBands, images.laterBands, refined))
        return confirmed(images, refined, motion, matched, near.turn);

    // Optima of the intensities come first: the estimate's refinement, then refinements of
    // rough starts that do not assume a small motion. The rough starts as they stand serve only
    // when no refinement is confirmed.
    std::vector<Candidate> candidates;
    for (const cv::Mat& pair : {refined, refinedFromRoughStart(pyramids, consensus, motion, near.beyondReach, size)})
        consider(images, pair, candidates);
    if (candidates.empty() && need == PairNeed::ConfirmedFromMatches) return {identityTransform(), PairOutcome::Fit::None};
    if (candidates.empty()) {
        const std::optional<cv::Mat> searched = searchScaleShift(images.earlierBands, images.laterBands);
        consider(images, refinedFromRoughStart(pyramids, searched, motion, near.beyondReach, size), candidates);
    }
    if (candidates.empty()) {
        consider(images, evidence.estimate, candidates);
        if (consensus) consider(images, *consensus, candidates);
    }
    if (candidates.empty()) return roughFit(images, pyramids, matched);
    const Candidate& best = bestOf(candidates);
    if (!refined.empty() && cornerDistance(best.pair, refined, size) <= kSameAnswer)
        return confirmed(images, refined, motion, matched, near.turn);
    return confirmed(images, best.pair, motion, matched);
}

}  // namespace stackalign
