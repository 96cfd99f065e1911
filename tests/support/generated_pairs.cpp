// SPDX-License-Identifier: Apache-2.0
#include "generated_pairs.h"

#include "description.h"
#include "detection.h"
#include "direct_refinement.h"
#include "match_filter.h"
#include "matching.h"
#include "pair_transforms.h"
#include "scale_shift.h"

#include <opencv2/imgproc.hpp>

#include <complex>

namespace testsupport {

// Prepares what tests of a frame pair need: the true map from the later frame to the earlier one,
// and the images or matches that an estimate starts from. A pair's true map applies the later
// frame's truth and then undoes the earlier one's; scales 1.1 and 1.21 with shifts 2 and 13 give
// scale 1.1 and shift (13 - 2) / 1.1 = 10. turnedFrame must run before afterTurn, which needs the
// rotation it fills in. pairOf joins images and truth, while evidenceOf runs the stages from
// detection to the first estimate.
cv::Mat truePair(const synth::FrameTruth& earlier, const synth::FrameTruth& later) {
    return stackalign::pairTransform(later.scale / earlier.scale, (later.shiftX - earlier.shiftX) / earlier.scale,
                                     (later.shiftY - earlier.shiftY) / earlier.scale);
}

// With the maps onto frame 0 as complex numbers (linear part alpha, shift t), the later frame's
// point q lies at (alpha_l q + t_l - t_e) / alpha_e in the earlier frame.
cv::Mat trueSimilarity(const synth::FrameTruth& earlier, const synth::FrameTruth& later) {
    using Complex = std::complex<double>;
    const Complex alphaEarlier = std::polar(earlier.scale, earlier.rotation);
    const Complex alphaLater = std::polar(later.scale, later.rotation);
    // Division divides the scales and subtracts the angles: rotations of 0.1 and 0.3 radians leave
    // 0.2.
    const Complex linear = alphaLater / alphaEarlier;
    // The difference is measured in frame 0, so it must be turned as well as scaled into the
    // earlier frame.
    const Complex shift = (Complex(later.shiftX, later.shiftY) - Complex(earlier.shiftX, earlier.shiftY)) / alphaEarlier;
    return stackalign::similarityTransform(linear.real(), linear.imag(), shift.real(), shift.imag());
}

cv::Mat turnedFrame(const cv::Mat& frame, double degrees, cv::Matx23d& turn) {
    // The centre is that of the pixel grid: five columns, 0 to 4, turn about 2.
    turn = cv::getRotationMatrix2D({(frame.cols - 1) * 0.5f, (frame.rows - 1) * 0.5f}, degrees, 1.0);
    cv::Mat turned;
    // Reflection fills the corners that the turn uncovers with image content, where a constant
    // border would add false edges.
    cv::warpAffine(frame, turned, turn, frame.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    return turned;
}

cv::Mat afterTurn(const cv::Mat& map, const cv::Matx23d& turn) {
    cv::Matx23d unturn;
    cv::invertAffineTransform(turn, unturn);
    const cv::Matx23d m(map);
    // The right factor acts first: a point of the turned frame is turned back, then mapped. The
    // added row 0 0 1 lets the two maps be multiplied.
    const cv::Matx33d product = cv::Matx33d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1) *
                                cv::Matx33d(unturn(0, 0), unturn(0, 1), unturn(0, 2), unturn(1, 0), unturn(1, 1),
                                            unturn(1, 2), 0, 0, 1);
    cv::Mat result;
    cv::Mat(product.get_minor<2, 3>(0, 0)).convertTo(result, CV_32F);
    return result;
}

stackalign::PairImages pairImagesOf(const cv::Mat& earlier, const cv::Mat& later) {
    stackalign::PairImages images;
    images.earlier = stackalign::refinementImage(earlier);
    images.later = stackalign::refinementImage(later);
    // One factor serves both frames, so their bands stay at the same scale.
    const double factor = stackalign::agreementFactorFor(earlier.size());
    images.earlierBands = stackalign::agreementImage(images.earlier, factor);
    images.laterBands = stackalign::agreementImage(images.later, factor);
    return images;
}

GeneratedPair pairOf(const synth::FocusStack& stack, int later) {
    // later counts from 0 and must be at least 1; 3 pairs frames 2 and 3.
    return {pairImagesOf(stack.frames.at(later - 1), stack.frames.at(later)),
            truePair(stack.truths.at(later - 1), stack.truths.at(later))};
}

Evidence evidenceOf(const cv::Mat& earlierFrame, const cv::Mat& laterFrame) {
    Evidence e;
    e.earlierKeyPoints = stackalign::detectKeyPoints(earlierFrame);
    e.laterKeyPoints = stackalign::detectKeyPoints(laterFrame);
    stackalign::MatchList matches =
        stackalign::matchDescriptors(stackalign::computeDescriptors(earlierFrame, e.earlierKeyPoints),
                                     stackalign::computeDescriptors(laterFrame, e.laterKeyPoints));
    // Taken before filterMatches, which works on the same list in place.
    e.evidence.similarMatches = stackalign::similarMatches(matches);
    stackalign::filterMatches(matches, e.earlierKeyPoints, e.laterKeyPoints,
                              stackalign::positionRadiusFor(earlierFrame.cols));
    bool found = false;
    const cv::Mat estimate = stackalign::estimateScaleShift(matches, e.earlierKeyPoints, e.laterKeyPoints,
                                                            stackalign::inlierThresholdFor(earlierFrame.rows), &found, 1u);
    // Without a solution the estimate keeps its initial state.
    if (found) e.evidence.estimate = estimate;
    e.evidence.earlierKeyPoints = &e.earlierKeyPoints;
    e.evidence.laterKeyPoints = &e.laterKeyPoints;
    return e;
}

}  // namespace testsupport
