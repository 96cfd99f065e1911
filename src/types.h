// SPDX-License-Identifier: Apache-2.0
// The values that pass between the stages of an alignment run.
// Positions are single precision; every geometric matrix is CV_32F.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>

#include <vector>

namespace stackalign {

// Key points of one working image, in working-image pixels, as the detector returned them.
using KeyPointList = std::vector<cv::KeyPoint>;

// CV_8U, 32 columns: row r describes key point r of the same image's KeyPointList.
using DescriptorMatrix = cv::Mat;

// Matches of pair (i-1, i): queryIdx indexes image i-1, trainIdx image i, distance in bits.
using MatchList = std::vector<cv::DMatch>;

// Point positions of one side of a pair; entry k of both sides forms correspondence k.
using PointList = std::vector<cv::Point2f>;

// 3x1 CV_32F (s, tx, ty): a point q of image i lies at s*q + (tx, ty) in image i-1.
using ScaleShift = cv::Mat;

// 2x3 CV_32F ((a, -b, u), (b, a, v)): maps full image i onto the frame of full image 0. b is 0
// unless the motion model turns.
using Transform = cv::Mat;

// The motion between neighbouring images that a run estimates: one uniform scale and a shift,
// pair transforms ((s, 0, tx), (0, s, ty)); a similarity, which also turns, pair transforms
// ((a, -b, tx), (b, a, ty)) with a = s cos(angle), b = s sin(angle); or a shift alone, the scale
// fixed at 1, pair transforms ((1, 0, tx), (0, 1, ty)).
enum class MotionModel { ScaleShift, Similarity, Shift };

// The samples a run reads and writes: 8 bits (every input brought down to 8, as ever), or 16
// (inputs read at their own depth, 8 or 16 bits, floating point as 16, and written at 16).
enum class SampleDepth { Eight, Sixteen };

// The frame a run aligns every other frame onto, whose pixels and size its output keeps: the
// first (as ever), the middle one ((n - 1) / 2 of the n frames read, rounded down), the last, the
// frame numbered `frame` (from 0, as the outputs are), or one chosen from the pairs and the
// frames' detail once every pair is in (Auto).
struct ReferenceSetting {
    enum class Rule { First, Middle, Last, Frame, Auto };
    Rule rule = Rule::First;
    int frame = 0;  // for Rule::Frame
};

// Per row of an output, the columns [start, end) that its alpha channel marks opaque; the rest of
// the row is transparent. An empty range where the whole row is.
using OpaqueColumns = std::vector<cv::Range>;

}  // namespace stackalign
