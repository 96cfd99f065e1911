// SPDX-License-Identifier: Apache-2.0
// The final pair transform of one neighbouring pair. The estimate from the matched key points,
// refined on the intensities, stands when the images confirm it; otherwise (a motion larger
// than the match filter lets through, a pair whose key points did not match) the pair is
// aligned from rougher starts that do not assume a small motion, and the candidate the images
// agree with best is kept. A pair whose images confirm no candidate is left unaligned.
#pragma once

#include "pair_agreement.h"
#include "types.h"

namespace stackalign {

struct PairImages {
    cv::Mat earlier, later;                     // grey, single precision (refinementImage)
    AgreementImage earlierBands, laterBands;    // agreementImage of the same two images
};

struct PairEvidence {
    cv::Mat estimate;        // from the filtered matches; empty when they gave no model
    MatchList similarMatches;  // every match close in appearance, wherever its key points lie
    const KeyPointList* earlierKeyPoints = nullptr;
    const KeyPointList* laterKeyPoints = nullptr;
};

struct PairOutcome {
    cv::Mat pair;          // the pair transform; the identity when not aligned
    bool aligned = false;
};

// motion: the model that every estimate, refinement and rough start of the pair takes; the
// evidence's estimate is of that form.
PairOutcome alignPair(const PairImages& images, const PairEvidence& evidence,
                      MotionModel motion = MotionModel::ScaleShift);

}  // namespace stackalign
