// SPDX-License-Identifier: Apache-2.0
// How far the later image of a pair turned against the earlier one, and what the scale and
// shift closest to that motion leaves at the corners: a scale and shift cannot follow a turn,
// and what it leaves grows with the distance from the centre (nor can a shift alone follow a
// change of scale: with the shift model, what the closest shift leaves of both). The turn comes
// from the matches and is measured, or confirmed, on the intensities.
#pragma once

#include "direct_refinement.h"
#include "pair_agreement.h"
#include "types.h"

#include <optional>

namespace stackalign {

struct PairTurn {
    cv::Mat similarity;   // the pair transform ((a, -b, tx), (b, a, ty)), CV_32F
    cv::Mat closestPair;  // the pair transform (s, tx, ty) closest to it over the later image,
                          // with the shift model the shift (1, tx, ty)
};

// The turn of a similarity found for a pair whose later image has `size`; motion: the model the
// closest pair is of (a scale and shift, or a shift).
PairTurn turnOf(const cv::Mat& similarity, cv::Size size, MotionModel motion = MotionModel::ScaleShift);

// What the closest scale and shift leaves of the turn at the corners of an image of `size`; with
// the shift model, what the closest shift leaves of the scale and the turn.
double turnLeftAtCorners(const PairTurn& turn, cv::Size size, MotionModel motion = MotionModel::ScaleShift);

// The similarity that most of the matches agree with (deterministic sampling), wherever their
// key points lie; nothing when too few agree. laterSize: of the later working image.
std::optional<PairTurn> matchedTurn(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                                    cv::Size laterSize, MotionModel motion = MotionModel::ScaleShift);

// The turn's angle in radians, counter-clockwise on the screen's axes (x right, y down): the
// angle of the similarity's (a, b).
double turnAngle(const cv::Mat& similarity);

// What a turn leaves at the corners of a scale and shift `pair` that the images confirmed, or a
// change of scale and a turn of a shift (working pixels; negative when it cannot be told): the
// matches' figure when it is small, otherwise that of a similarity refined on the intensities
// from the pair. angle and scale, when given, receive that similarity's turnAngle and the size of
// its linear part (when the figure can be told).
double measuredTurnLeft(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair,
                        const PairTurn& matched, cv::Size laterSize, MotionModel motion = MotionModel::ScaleShift,
                        double* angle = nullptr, double* scale = nullptr);

// The matches' similarity refined on the intensities (the images' refinement pyramids) from
// wherever they put it; empty when the refinement does not converge or the images (agreement
// images) do not confirm it.
cv::Mat confirmedTurn(const RefinementPyramid& earlier, const RefinementPyramid& later,
                      const AgreementImage& earlierBands, const AgreementImage& laterBands, const PairTurn& matched);

}  // namespace stackalign
