// SPDX-License-Identifier: Apache-2.0
#include "pair_alignment.h"

#include "across_blur.h"
#include "coarse_motion.h"
#include "direct_refinement.h"
#include "pair_transforms.h"
#include "repeating_pattern.h"
#include "turning.h"

#include <algorithm>
#include <cmath>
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

// The pairs that the images confirm, each with its agreement. Each pair is looked at on the
// images once, whoever offers it: the estimate's refinement that the images did not confirm
// before the candidates were sought, and the optimum beyond the estimate's reach, which both
// rough starts may lead to, are not looked at again.
class Candidates {
public:
    explicit Candidates(const PairImages& images) : images_(images) {}

    // Looks at pair on the images, unless it was looked at before: kept, with its agreement, when
    // they confirm it.
    void consider(const cv::Mat& pair) {
        if (pair.empty() || lookedAt(pair)) return;
        seen_.push_back(pair);
        if (const std::optional<double> a = convincingAgreement(images_.earlierBands, images_.laterBands, pair))
            confirmed_.push_back({pair, *a});
    }

    // A pair that the images were found not to confirm.
    void rejected(const cv::Mat& pair) { seen_.push_back(pair); }

    bool empty() const { return confirmed_.empty(); }

    // The candidate the images agree with best, the first of equals.
    const cv::Mat& best() const {
        const Candidate* best = &confirmed_.front();
        for (const Candidate& c : confirmed_)
            if (c.agreement > best->agreement) best = &c;
        return best->pair;
    }

private:
    struct Candidate {
        cv::Mat pair;
        double agreement = 0.0;
    };

    static bool same(const cv::Mat& a, const cv::Mat& b) {
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
    }
    bool lookedAt(const cv::Mat& pair) const {
        return std::any_of(seen_.begin(), seen_.end(), [&](const cv::Mat& m) { return same(m, pair); });
    }

    const PairImages& images_;
    std::vector<cv::Mat> seen_;
    std::vector<Candidate> confirmed_;
};

// A confirmed pair with what a turn (with the shift model, a change of scale and a turn) leaves
// at its corners. refinement: the pair's own refinement, when the pair is that refinement; the
// turn and the scale it measured at full working resolution are what the turns and scales along
// the stack add up from, since those of the matches or of the reduced images err by several
// thousandths of a degree per pair (pixels over a long stack).
PairOutcome confirmed(const PairImages& images, const cv::Mat& pair, MotionModel motion,
                      const std::optional<PairTurn>& matched, const ReachedRefinement* refinement = nullptr) {
    PairOutcome outcome{pair, PairOutcome::Fit::Confirmed};
    if (motion == MotionModel::Similarity || !matched) return outcome;
    const bool scales = motion == MotionModel::Shift;
    outcome.leftAtCorners = measuredTurnLeft(images.earlierBands, images.laterBands, pair, *matched,
                                             images.later.size(), motion, &outcome.turn,
                                             scales ? &outcome.scale : nullptr);
    if (!refinement || outcome.leftAtCorners < 0.0) return outcome;
    outcome.turn = refinement->turn;
    if (scales) outcome.scale = refinement->scale;
    return outcome;
}

// For a pair that the images confirm no model for. When they confirm a similarity (the pair
// turned), the scale and shift closest to it, which is right at the centre, where a scale and
// shift can be right at all, and what it leaves at the corners against that similarity, which the
// images vouch for. Otherwise the identity: a model that the images do not confirm may lie
// anywhere (frames of another scene, or turned by 90 degrees, agree with some models a little
// better than with none), and nothing would tell how far it is off.
PairOutcome roughFit(const PairImages& images, Pyramids& pyramids, const std::optional<PairTurn>& matched,
                     MotionModel motion) {
    const cv::Mat similarity = matched ? confirmedTurn(pyramids.earlier(), pyramids.later(), images.earlierBands,
                                                       images.laterBands, *matched)
                                       : cv::Mat();
    if (similarity.empty()) return {identityTransform(), PairOutcome::Fit::None};
    const cv::Size size = images.later.size();
    const PairTurn turn = turnOf(similarity, size, motion);
    const double scale =
        motion == MotionModel::Shift ? std::hypot(similarity.at<float>(0, 0), similarity.at<float>(1, 0)) : 1.0;
    return {turn.closestPair, PairOutcome::Fit::Rough, cornerDistance(turn.similarity, turn.closestPair, size),
            turnAngle(similarity), scale};
}

// For a pair that the images confirm neither a model nor a turn for: when one frame is far
// blurrier than the other, the fit at the blur that leaves detail to both, with its bound;
// otherwise the identity.
PairOutcome acrossBlur(const PairImages& images, MotionModel motion) {
    const std::optional<BlurredFit> fit =
        fitAcrossBlur(images.earlier, images.later, images.earlierBands.factor, motion);
    if (!fit) return {identityTransform(), PairOutcome::Fit::None};
    PairOutcome outcome{fit->pair, PairOutcome::Fit::Rough};
    outcome.blurBound = fit->bound;
    return outcome;
}

// A confirmed pair checked against its model displaced by the repeats of a pattern of the
// earlier image, when it has one: moved to a displaced model, refined, that the images agree
// with clearly better; marked ambiguous when a displaced model agrees nearly as well. An
// ambiguous pair is none where only an unambiguous one serves.
PairOutcome againstRepeats(const PairImages& images, Pyramids& pyramids, PairOutcome outcome, MotionModel motion,
                           const std::optional<PairTurn>& matched, PairNeed need) {
    const RepeatLattice lattice = repeatLatticeOf(images.earlierBands);
    if (lattice.basis.empty()) return outcome;
    RepeatAgreement repeats = repeatAgreement(images.earlierBands, images.laterBands, outcome.pair, lattice);
    if (repeats.displacedBetter()) {
        const cv::Mat moved = refinePair(motion, pyramids.earlier(), pyramids.later(),
                                         displacedPair(outcome.pair, repeats.bestShift), kWideReach);
        const std::optional<double> a =
            moved.empty() ? std::nullopt : convincingAgreement(images.earlierBands, images.laterBands, moved);
        if (a && *a > repeats.atModel) {
            outcome = confirmed(images, moved, motion, matched);
            repeats = repeatAgreement(images.earlierBands, images.laterBands, outcome.pair, lattice);
        }
    }
    if (!repeats.ambiguous()) return outcome;
    if (need == PairNeed::ConfirmedFromMatches) return {identityTransform(), PairOutcome::Fit::None};
    outcome.repeat = lattice.shortest();
    return outcome;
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
    // A similarity follows a turn itself; a scale and shift is told how far the pair turned, a
    // shift how far it scaled and turned.
    const std::optional<PairTurn> matched =
        motion != MotionModel::Similarity
            ? matchedTurn(evidence.similarMatches, *evidence.earlierKeyPoints, *evidence.laterKeyPoints, size, motion)
            : std::nullopt;
    // The estimate's refinement stands when the consensus does not put the pair elsewhere and the
    // images confirm it.
    Candidates candidates(images);
    if (!refined.empty() && (!consensus || cornerDistance(refined, *consensus, size) <= kConfirmingDistance)) {
        if (isConvincing(images.earlierBands, images.laterBands, refined))
            return againstRepeats(images, pyramids, confirmed(images, refined, motion, matched, &near), motion,
                                  matched, need);
        candidates.rejected(refined);
    }

    // Optima of the intensities come first: the estimate's refinement, then refinements of
    // rough starts that do not assume a small motion. The rough starts as they stand serve only
    // when no refinement is confirmed.
    candidates.consider(refined);
    candidates.consider(refinedFromRoughStart(pyramids, consensus, motion, near.beyondReach, size));
    if (candidates.empty() && need == PairNeed::ConfirmedFromMatches) return {identityTransform(), PairOutcome::Fit::None};
    if (candidates.empty()) {
        const std::optional<cv::Mat> searched = searchScaleShift(images.earlierBands, images.laterBands);
        candidates.consider(refinedFromRoughStart(pyramids, searched, motion, near.beyondReach, size));
    }
    if (candidates.empty()) {
        candidates.consider(evidence.estimate);
        if (consensus) candidates.consider(*consensus);
    }
    if (candidates.empty()) {
        const PairOutcome rough = roughFit(images, pyramids, matched, motion);
        return rough.fit == PairOutcome::Fit::None ? acrossBlur(images, motion) : rough;
    }
    const cv::Mat& best = candidates.best();
    const bool estimateStands = !refined.empty() && cornerDistance(best, refined, size) <= kSameAnswer;
    return againstRepeats(images, pyramids,
                          estimateStands ? confirmed(images, refined, motion, matched, &near)
                                         : confirmed(images, best, motion, matched),
                          motion, matched, need);
}

std::optional<PairOutcome> settledByPrediction(const PairImages& images, const PairOutcome& outcome,
                                               const cv::Mat& prediction, MotionModel motion) {
    const cv::Size size = images.later.size();
    const double near = kSettlingShare * outcome.repeat;
    PairOutcome settled = outcome;
    settled.repeat = 0.0;
    if (cornerDistance(outcome.pair, prediction, size) <= near) return settled;
    Pyramids pyramids(images);
    const cv::Mat moved = refinePair(motion, pyramids.earlier(), pyramids.later(), prediction, kWideReach);
    if (moved.empty() || cornerDistance(moved, prediction, size) > near) return std::nullopt;
    const std::optional<double> a = convincingAgreement(images.earlierBands, images.laterBands, moved);
    const double kept = agreement(images.earlierBands, images.laterBands, outcome.pair);
    if (!a || !(1.0 - *a < kRepeatRatio * (1.0 - kept))) return std::nullopt;
    // What a turn leaves of the moved pair is not measured again: it is left out of the turns
    // that the pairs add up along the stack.
    return PairOutcome{moved, PairOutcome::Fit::Confirmed};
}

}  // namespace stackalign
