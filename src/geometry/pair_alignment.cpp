// SPDX-License-Identifier: Apache-2.0
#include "pair_alignment.h"

#include "coarse_motion.h"
#include "direct_refinement.h"
#include "pair_transforms.h"
#include "turning.h"

#include <opencv2/imgproc.hpp>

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
// Working pixels at the corners: a turn that the matches put below this leaves too little to
// tell; above it, the turn is measured on the intensities, which the matches of a deep subject
// (near and far parts scaling differently) can mislead by several pixels.
constexpr double kTurnWorthMeasuring = 0.5;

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

// The similarity that most of the matches agree with, wherever their key points lie.
std::optional<PairTurn> matchedTurn(const PairEvidence& evidence, cv::Size size) {
    const std::optional<cv::Mat> similarity = matchConsensus(evidence.similarMatches, *evidence.earlierKeyPoints,
                                                             *evidence.laterKeyPoints, MotionModel::Similarity);
    return similarity ? std::optional<PairTurn>(turnOf(*similarity, size)) : std::nullopt;
}

// The agreement check's reduced image, halved again: enough to tell a turn of a few pixels at
// the corners of the working image.
constexpr double kTurnReduction = 0.5;

// What a turn leaves at the corners of a confirmed scale and shift (working pixels; negative
// when it cannot be told): the matches' figure when it is small, otherwise the figure of a
// similarity refined on the intensities from the pair. That refinement runs on a copy of the
// agreement check's reduced images, halved again, which is quick and tells the turn well
// enough: the turn's part b of the similarity is the same in reduced pixels.
double turnLeftBy(const PairImages& images, const cv::Mat& pair, const std::optional<PairTurn>& matched) {
    const cv::Size size = images.later.size();
    if (!matched) return -1.0;
    const double byMatches = turnLeftAtCorners(*matched, size);
    if (byMatches < kTurnWorthMeasuring) return byMatches;
    cv::Mat earlier, later;
    cv::resize(images.earlierBands.bands, earlier, cv::Size(), kTurnReduction, kTurnReduction, cv::INTER_AREA);
    cv::resize(images.laterBands.bands, later, cv::Size(), kTurnReduction, kTurnReduction, cv::INTER_AREA);
    // From the pair, which is right at the centre, to wherever the turn takes the corners.
    constexpr RefinementReach kTurnReach{kNearReach.maxLevels, kNearReach.coarsestSide / 2, kWideReach.maxCorrection};
    const cv::Mat start(cv::Matx23f(resizedPair(pair, images.earlierBands.factor * kTurnReduction)));
    const cv::Mat similarity = refineSimilarity(earlier, later, start, kTurnReach);
    return similarity.empty() ? -1.0 : turnLeftAtCorners(turnOf(similarity, size), size);
}

PairOutcome confirmed(const PairImages& images, const cv::Mat& pair, MotionModel motion,
                      const std::optional<PairTurn>& matched) {
    if (motion == MotionModel::Similarity) return {pair, PairOutcome::Fit::Confirmed};
    return {pair, PairOutcome::Fit::Confirmed, turnLeftBy(images, pair, matched)};
}

// The similarity that the matches agree with, refined on the intensities; empty when the
// refinement does not converge or the images do not confirm it.
cv::Mat confirmedTurn(const PairImages& images, const PairTurn& matched) {
    const cv::Mat similarity = refineSimilarity(images.earlier, images.later, matched.similarity, kWideReach);
    if (similarity.empty() || !isConvincing(images.earlierBands, images.laterBands, similarity)) return cv::Mat();
    return similarity;
}

// For a pair that the images confirm no model for. When they confirm a similarity (the pair
// turned), the scale and shift closest to it, which is right at the centre, where a scale and
// shift can be right at all. Otherwise the closest one to the matches' similarity, or of the
// models tried the one the images agree with best, when they agree with it clearly better than
// with the identity (between a turned pair's models the agreement differs by no more than its
// noise, so the matches' similarity goes first); otherwise the identity.
PairOutcome roughFit(const PairImages& images, const std::vector<cv::Mat>& tried,
                     const std::optional<PairTurn>& matched) {
    const cv::Size size = images.later.size();
    const cv::Mat similarity = matched ? confirmedTurn(images, *matched) : cv::Mat();
    const std::optional<PairTurn> turn =
        similarity.empty() ? matched : std::optional<PairTurn>(turnOf(similarity, size));
    const auto rough = [&](const cv::Mat& pair) {
        return PairOutcome{pair, PairOutcome::Fit::Rough, turn ? cornerDistance(turn->similarity, pair, size) : -1.0};
    };
    if (!similarity.empty()) return rough(turn->closestPair);
    // Images that agree with the identity less than not at all make no model look better.
    const double unmoved = std::max(0.0, agreement(images.earlierBands, images.laterBands, identityTransform()));
    const double clearly = unmoved + kClearlyBetter;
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

}  // namespace

PairOutcome alignPair(const PairImages& images, const PairEvidence& evidence, MotionModel motion) {
    cv::Mat refined;
    if (!evidence.estimate.empty()) refined = refinePair(motion, images.earlier, images.later, evidence.estimate);
    const std::optional<cv::Mat> consensus =
        matchConsensus(evidence.similarMatches, *evidence.earlierKeyPoints, *evidence.laterKeyPoints, motion);
    const cv::Size size = images.later.size();
    // A similarity follows a turn itself; a scale and shift is told how far the pair turned.
    const std::optional<PairTurn> matched =
        motion == MotionModel::ScaleShift ? matchedTurn(evidence, size) : std::nullopt;
    if (!refined.empty() && (!consensus || cornerDistance(refined, *consensus, size) <= kConfirmingDistance) &&
        isConvincing(images.earlierBands, images.laterBands, refined))
        return confirmed(images, refined, motion, matched);

    // Optima of the intensities come first: the estimate's refinement, then refinements of
    // rough starts that do not assume a small motion. The rough starts as they stand serve only
    // when no refinement is confirmed.
    std::vector<cv::Mat> tried{refined, refinedFromRoughStart(images, consensus, motion)};
    std::vector<Candidate> candidates;
    for (const cv::Mat& pair : tried) consider(images, pair, candidates);
    if (candidates.empty()) {
        const std::optional<cv::Mat> searched = searchScaleShift(images.earlierBands, images.laterBands);
        tried.push_back(refinedFromRoughStart(images, searched, motion));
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
        return roughFit(images, tried, matched);
    }
    const Candidate& best = bestOf(candidates);
    if (!refined.empty() && cornerDistance(best.pair, refined, size) <= kSameAnswer)
        return confirmed(images, refined, motion, matched);
    return confirmed(images, best.pair, motion, matched);
}

}  // namespace stackalign
