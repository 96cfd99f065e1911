// SPDX-License-Identifier: Apache-2.0
// Test support: neighbouring frames of generated focus stacks with their true pair transforms,
// and the evidence the run gathers for such a pair from key points.
#pragma once

#include "focus_stack_generator.h"
#include "pair_alignment.h"

#include <opencv2/core.hpp>

namespace testsupport {

// The pair transform that maps frame `later` onto frame `earlier` (scale and shift only).
cv::Mat truePair(const synth::FrameTruth& earlier, const synth::FrameTruth& later);

// The same for frames that turn: ((a, -b, tx), (b, a, ty)), the rotation included.
cv::Mat trueSimilarity(const synth::FrameTruth& earlier, const synth::FrameTruth& later);

// The frame turned by `degrees` about its centre as cv::getRotationMatrix2D turns (cubic
// interpolation, reflected border); turn receives the map of the frame's pixels onto the turned
// frame's.
cv::Mat turnedFrame(const cv::Mat& frame, double degrees, cv::Matx23d& turn);

// A map of a frame (onto its neighbour or onto frame 0) made the map of that frame turned by
// turn: the map after the turn's inverse. 2x3 CV_32F.
cv::Mat afterTurn(const cv::Mat& map, const cv::Matx23d& turn);

// Two frames as the estimation sees them, and their true pair transform.
struct GeneratedPair {
    stackalign::PairImages images;
    cv::Mat truth;
};
GeneratedPair pairOf(const synth::FocusStack& stack, int later);
stackalign::PairImages pairImagesOf(const cv::Mat& earlier, const cv::Mat& later);

// What the run knows of a pair before it is aligned: the matches close in appearance, and the
// estimate from those within the position radius (empty when it found no model). The key point
// lists are owned here.
struct Evidence {
    stackalign::KeyPointList earlierKeyPoints, laterKeyPoints;
    stackalign::PairEvidence evidence;
};
Evidence evidenceOf(const cv::Mat& earlierFrame, const cv::Mat& laterFrame);

}  // namespace testsupport
