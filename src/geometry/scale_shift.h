// SPDX-License-Identifier: Apache-2.0
// Robust estimation of one uniform scale and one shift between two neighbouring images, of a
// similarity (scale, rotation and shift) for stacks that turn, or of a shift alone.
#pragma once

#include "types.h"

#include <optional>

namespace stackalign {

// rows of working image 0 / 2000 + 1.
int inlierThresholdFor(int workingRows);

// Least-squares (s, tx, ty) with first ~ s * second + t.
ScaleShift fitScaleShift(const PointList& first, const PointList& second);
cv::Mat makeScaledInverse(float a, float b, float c, int n);
cv::Mat makeRightHandSide(const PointList& second, const PointList& first);

// Random-sample consensus; the identity (1, 0, 0) when there are fewer than four
// correspondences or no sample finds support. modelFound, when given, tells which. Samples are
// drawn as the C library's rand() draws them after srand with the calendar time in seconds, or
// with `seed` when one is given (for runs that are to be compared draw for draw), from a
// generator of each call's own: calls on several threads do not disturb one another.
ScaleShift ransacScaleShift(const PointList& first, const PointList& second, int inlierThreshold,
                            bool* modelFound = nullptr, std::optional<unsigned> seed = std::nullopt);

// The pair transform ((s, 0, tx), (0, s, ty)) mapping working image i onto working image i-1:
// ransacScaleShift's model refitted on its own consensus (within 3 pixels) until that comes
// back, so that samples which find the same consensus give the same transform, whatever the seed.
cv::Mat estimateScaleShift(const MatchList& matches, const KeyPointList& earlier,
                           const KeyPointList& later, int inlierThreshold,
                           bool* modelFound = nullptr, std::optional<unsigned> seed = std::nullopt);

// Least-squares similarity (a, b, tx, ty), 4x1 CV_32F, with first ~ ((a, -b), (b, a)) second + t;
// not-a-number elements when the second list's points all coincide.
cv::Mat fitSimilarity(const PointList& first, const PointList& second);

// ransacScaleShift's sampling and consensus for a similarity: the same draws, thresholds and
// early stop; the identity (1, 0, 0, 0) when nothing finds support.
cv::Mat ransacSimilarity(const PointList& first, const PointList& second, int inlierThreshold,
                         bool* modelFound = nullptr, std::optional<unsigned> seed = std::nullopt);

// The pair transform ((a, -b, tx), (b, a, ty)) mapping working image i onto working image i-1,
// settled on its consensus as estimateScaleShift's is.
cv::Mat estimateSimilarity(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                           int inlierThreshold, bool* modelFound = nullptr,
                           std::optional<unsigned> seed = std::nullopt);

// Least-squares shift with first ~ second + t, as a scale and shift (1, tx, ty): the mean of the
// differences.
ScaleShift fitShift(const PointList& first, const PointList& second);

// The pair transform ((1, 0, tx), (0, 1, ty)) mapping working image i onto working image i-1:
// estimateScaleShift's sampling, consensus and settling with the scale fixed at 1.
cv::Mat estimateShift(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                      int inlierThreshold, bool* modelFound = nullptr, std::optional<unsigned> seed = std::nullopt);

// estimateScaleShift, estimateSimilarity or estimateShift, as the motion model says.
cv::Mat estimatePairModel(MotionModel motion, const MatchList& matches, const KeyPointList& earlier,
                          const KeyPointList& later, int inlierThreshold, bool* modelFound = nullptr,
                          std::optional<unsigned> seed = std::nullopt);

}  // namespace stackalign
