// SPDX-License-Identifier: Apache-2.0
#include "turning.h"

#include "coarse_motion.h"
#include "direct_refinement.h"
#include "pair_transforms.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace stackalign {
namespace {

// Working pixels at the corners: a turn that the matches put below this leaves too little to
// tell; above it, the turn is measured on the intensities, which the matches of a deep subject
// (near and far parts scaling differently) can mislead by several pixels.
constexpr double kTurnWorthMeasuring = 0.5;
// The agreement check's reduced images, halved again: enough to tell a turn of a few pixels at
// the corners of the working image, and quick.
constexpr double kTurnReduction = 0.5;

// The bands halved, made ready for a refinement, with their mask (if any) halved too.
RefinementPyramid halved(const AgreementImage& image) {
    cv::Mat bands, mask;
    cv::resize(image.bands, bands, cv::Size(), kTurnReduction, kTurnReduction, cv::INTER_AREA);
    if (!image.mask.empty()) cv::resize(image.mask, mask, bands.size(), 0.0, 0.0, cv::INTER_AREA);
    return refinementPyramid(bands, mask);
}

}  // namespace

// The closest scale and shift keeps the similarity's scale along the image axes and puts the
// later image's centre where the similarity does; the two then differ by b (-y, x) about it. The
// closest shift puts the centre there too.
PairTurn turnOf(const cv::Mat& similarity, cv::Size size, MotionModel motion) {
    if (motion == MotionModel::Shift) return {similarity, closestShiftPair(similarity, size)};
    const cv::Matx23d m(similarity);
    const cv::Point2d centre((size.width - 1) * 0.5, (size.height - 1) * 0.5);
    const double s = m(0, 0);
    return {similarity, pairTransform(s, m(0, 0) * centre.x + m(0, 1) * centre.y + m(0, 2) - s * centre.x,
                             m(1, 0) * centre.x + m(1, 1) * centre.y + m(1, 2) - s * centre.y)};
}

// The two differ by (A - 1)(q - c) about the centre c, with A = a + ib.
double turnLeftAtCorners(const PairTurn& turn, cv::Size size, MotionModel motion) {
    const double halfDiagonal = std::hypot(size.width - 1, size.height - 1) * 0.5;
    const double b = turn.similarity.at<float>(1, 0);
    if (motion == MotionModel::Shift) return std::hypot(turn.similarity.at<float>(0, 0) - 1.0, b) * halfDiagonal;
    return std::abs(b) * halfDiagonal;
}

std::optional<PairTurn> matchedTurn(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                                    cv::Size laterSize, MotionModel motion) {
    const std::optional<cv::Mat> similarity = matchConsensus(matches, earlier, later, MotionModel::Similarity);
    return similarity ? std::optional<PairTurn>(turnOf(*similarity, laterSize, motion)) : std::nullopt;
}

namespace {

double scaleOf(const cv::Mat& similarity) {
    return std::hypot(static_cast<double>(similarity.at<float>(0, 0)), static_cast<double>(similarity.at<float>(1, 0)));
}

}  // namespace

// The turn's part b of the similarity is the same in reduced pixels, so that a refinement on
// reduced images tells it.
double turnAngle(const cv::Mat& similarity) {
    return std::atan2(static_cast<double>(similarity.at<float>(1, 0)), static_cast<double>(similarity.at<float>(0, 0)));
}

double measuredTurnLeft(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair,
                        const PairTurn& matched, cv::Size laterSize, MotionModel motion, double* angle,
                        double* scale) {
    const double byMatches = turnLeftAtCorners(matched, laterSize, motion);
    if (byMatches < kTurnWorthMeasuring) {
        if (angle) *angle = turnAngle(matched.similarity);
        if (scale) *scale = scaleOf(matched.similarity);
        return byMatches;
    }
    // From the pair, which is right at the centre, to wherever the turn takes the corners.
    constexpr RefinementReach kTurnReach{kNearReach.maxLevels, kNearReach.coarsestSide / 2, kWideReach.maxCorrection};
    const cv::Mat start(cv::Matx23f(resizedPair(pair, earlier.factor * kTurnReduction)));
    const cv::Mat similarity = refineSimilarity(halved(earlier), halved(later), start, kTurnReach);
    if (similarity.empty()) return -1.0;
    if (angle) *angle = turnAngle(similarity);
    if (scale) *scale = scaleOf(similarity);
    return turnLeftAtCorners(turnOf(similarity, laterSize, motion), laterSize, motion);
}

cv::Mat confirmedTurn(const RefinementPyramid& earlier, const RefinementPyramid& later,
                      const AgreementImage& earlierBands, const AgreementImage& laterBands, const PairTurn& matched) {
    const cv::Mat similarity = refineSimilarity(earlier, later, matched.similarity, kWideReach);
    if (similarity.empty() || !isConvincing(earlierBands, laterBands, similarity)) return cv::Mat();
    return similarity;
}

}  // namespace stackalign
