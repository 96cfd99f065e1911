// SPDX-License-Identifier: Apache-2.0
// Estimates of a pair's motion that do not assume that it is small: a consensus over all the
// matches that are similar in appearance, wherever their key points lie, and a search over
// scales with phase correlation of reduced images for pairs whose key points do not match.
// Both are rough starts for the refinement on the intensities.
#pragma once

#include "pair_agreement.h"
#include "types.h"

#include <optional>

namespace stackalign {

// The pair transform of the motion model's form that most of the matches agree with
// (deterministic sampling, scales within the range a focus stack can show, and for a similarity
// turns of a few degrees at most), or nothing when too few matches agree.
std::optional<cv::Mat> matchConsensus(const MatchList& matches, const KeyPointList& earlier,
                                      const KeyPointList& later, MotionModel motion = MotionModel::ScaleShift);

// The pair transform whose scale, among the range a focus stack can show, lets the reduced
// images correlate best, with the shift that phase correlation finds for it; nothing when the
// images are too small or show no structure.
std::optional<cv::Mat> searchScaleShift(const AgreementImage& earlier, const AgreementImage& later);

}  // namespace stackalign
