// SPDX-License-Identifier: Apache-2.0
// The final pair transform of one neighbouring pair. The estimate from the matched key points,
// refined on the intensities, stands when the images confirm it; otherwise (a motion larger
// than the match filter lets through, a pair whose key points did not match) the pair is
// aligned from rougher starts that do not assume a small motion, and the candidate the images
// agree with best is kept. When the images confirm no candidate but confirm a turn (frames that
// also turned by a degree or more), a rough fit is kept: the scale and shift closest to that
// turn; failing that, when one frame is far blurrier than the other, the fit that the images
// confirm at the blur that leaves detail to both, with a bound. A pair whose images confirm none
// of these is left unaligned. A confirmed pair whose images repeat a pattern is checked against
// its model displaced by a whole repeat: it moves there when the images agree clearly better,
// and is marked ambiguous when they agree nearly as well.
#pragma once

#include "direct_refinement.h"
#include "pair_agreement.h"
#include "types.h"

#include <memory>
#include <optional>

namespace stackalign {

struct PairImages {
    cv::Mat earlier, later;                     // grey, 8-bit or single precision (refinementImage)
    AgreementImage earlierBands, laterBands;    // agreementImage of the same two images
    // refinementPyramid of the same two images, when the caller made them (an image belongs to
    // two pairs); otherwise alignPair makes them, once for all the pair's refinements.
    std::shared_ptr<const RefinementPyramid> earlierPyramid, laterPyramid;
};

struct PairEvidence {
    cv::Mat estimate;        // from the filtered matches; empty when they gave no model
    MatchList similarMatches;  // every match close in appearance, wherever its key points lie
    const KeyPointList* earlierKeyPoints = nullptr;
    const KeyPointList* laterKeyPoints = nullptr;
};

struct PairOutcome {
    enum class Fit {
        Confirmed,  // the images confirm the pair transform
        Rough,      // they confirm none; this is the closest to a turn they confirm, or the fit at
                    // the blur that leaves detail to both (blurBound)
        None,       // they confirm no model, nor a turn: the identity
    };
    cv::Mat pair;
    Fit fit = Fit::None;
    // What the pair transform leaves at the corners of the later image (working pixels) against
    // the pair's scale, turn and shift (as the intensities or else the matches put it): for a
    // confirmed pair, of the turn alone (what no scale and shift can follow), with the shift
    // model of the scale and the turn; for a rough fit, all of it, against the turn the images
    // confirm. Negative when it cannot be told; not set with the similarity model.
    double leftAtCorners = -1.0;
    // The turn that figure is of (turnAngle, radians), when it is set: what frames turn along the
    // stack adds up pair by pair; with the shift model, the scale it is of too (the size of the
    // similarity's linear part), which adds up likewise.
    double turn = 0.0;
    double scale = 1.0;
    // For a rough fit across heavy blur (one frame far blurrier than the other): how far the pair
    // transform may lie off at the corners of the later image (working pixels); 0 otherwise.
    double blurBound = 0.0;
    // For a confirmed pair that is ambiguous: the shortest shift (working pixels) by which a
    // pattern of the earlier image repeats, when the images agree with the pair transform
    // displaced by a repeat nearly as well as with it; 0 otherwise. Which repeat is right is for
    // the pairs around it to settle.
    double repeat = 0.0;
};

// What a pair's alignment may end with: any fit, or only one that the images confirm from the
// pair's matches (a pair that only serves where they confirm it is spared the search over scales
// and the search for a rough fit, and an ambiguous fit is none).
enum class PairNeed { AnyFit, ConfirmedFromMatches };

// motion: the model that every estimate, refinement and rough start of the pair takes; the
// evidence's estimate is of that form.
PairOutcome alignPair(const PairImages& images, const PairEvidence& evidence,
                      MotionModel motion = MotionModel::ScaleShift, PairNeed need = PairNeed::AnyFit);

// How near (at the corners of the later image, as a share of the repeat) an ambiguous pair must
// come to what the pairs around it predict, and they to one another, for them to settle it: the
// other repeats then lie at least twice as far off.
constexpr double kSettlingShare = 1.0 / 3.0;

// An ambiguous pair (outcome.repeat > 0) settled by the pair transform that the pairs around it
// predict for it: as it is where it lies within kSettlingShare of a repeat of the prediction;
// otherwise moved to the model refined from the prediction, where the images confirm it, it
// stays that near the prediction and they agree with it nearly as well as with the outcome, or
// better. Nothing when neither holds.
std::optional<PairOutcome> settledByPrediction(const PairImages& images, const PairOutcome& outcome,
                                               const cv::Mat& prediction, MotionModel motion);

}  // namespace stackalign
