// SPDX-License-Identifier: Apache-2.0
#include "brightness_moves.h"

#include "direct_refinement.h"
#include "pair_transforms.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace benchsupport {
namespace {

constexpr int kFullSizeRows = 2000;  // frames of this many rows and more are refined reduced, as the run does
constexpr int kWorkingRows = 1000;

// The pair transform that maps frame k onto frame k - 1 from their transforms onto frame 0.
cv::Mat pairOf(const cv::Mat& earlier, const cv::Mat& later) {
    // With e taking a point p to e.s * p + e.t and l likewise, setting the two equal gives p =
    // (l.s / e.s) * q + (l.t - e.t) / e.s. Scales 2 and 3 with shifts 10 and 16 give scale 1.5 and
    // shift 3. Only the scale and shift entries are read, so any rotation in the transforms is
    // dropped.
    const cv::Matx23d e(earlier), l(later);
    const double s = l(0, 0) / e(0, 0);
    return stackalign::pairTransform(static_cast<float>(s), static_cast<float>((l(0, 2) - e(0, 2)) / e(0, 0)),
                                     static_cast<float>((l(1, 2) - e(1, 2)) / e(0, 0)));
}

}  // namespace

std::vector<BrightnessChange> brightnessChanges() {
    return {{"tilt down 10%", 0.1, 0.0, 0.0},
            {"tilt across 10%", 0.0, 0.1, 0.0},
            {"vignetting 10%", 0.0, 0.0, 0.1},
            {"vignetting -10%", 0.0, 0.0, -0.1}};
}

cv::Mat withBrightness(const cv::Mat& frame, const BrightnessChange& change) {
    const double cx = (frame.cols - 1) * 0.5, cy = (frame.rows - 1) * 0.5;
    cv::Mat out(frame.size(), CV_8U);
    for (int y = 0; y < frame.rows; ++y) {
        const uchar* in = frame.ptr<uchar>(y);
        uchar* to = out.ptr<uchar>(y);
        const double v = cy > 0 ? (y - cy) / cy : 0.0;
        for (int x = 0; x < frame.cols; ++x) {
            const double u = cx > 0 ? (x - cx) / cx : 0.0;
            const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
            // u and v run from -1 to 1, hence the halves: a tilt of 0.1 goes from 0.95 at one edge
            // to 1.05 at the other. r2 is 1 at the corners, so vignetting 0.1 leaves 0.9 there.
            const double factor = (1.0 + 0.5 * change.tiltDown * v + 0.5 * change.tiltAcross * u) * (1.0 - change.vignetting * r2);
            to[x] = cv::saturate_cast<uchar>(in[x] * factor);
        }
    }
    return out;
}

std::vector<std::vector<double>> brightnessMoves(const std::vector<cv::Mat>& grey, const std::vector<cv::Mat>& transforms,
                                                 const std::vector<BrightnessChange>& changes) {
    // One list per change even when there are no frames, so callers can index by change; a list
    // may stay empty.
    std::vector<std::vector<double>> moves(changes.size());
    if (grey.empty()) return moves;
    // Integer division: 2999 rows give 2, 3000 give 3. The first frame's factor serves the whole
    // stack.
    const int reduction = grey[0].rows >= kFullSizeRows ? grey[0].rows / kWorkingRows : 1;
    std::vector<cv::Mat> working;
    for (const cv::Mat& frame : grey) {
        cv::Mat reduced = frame;
        if (reduction > 1) cv::resize(frame, reduced, cv::Size(), 1.0 / reduction, 1.0 / reduction, cv::INTER_AREA);
        working.push_back(reduced);
    }
    for (std::size_t k = 1; k < working.size() && k < transforms.size(); ++k) {
        if (working[k].size() != working[k - 1].size()) continue;
        cv::Mat start = pairOf(transforms[k - 1], transforms[k]);
        // Reducing the frames shrinks shifts but not the scale ratio: 6 pixels become 3 at
        // reduction 2.
        start.at<float>(0, 2) /= reduction, start.at<float>(1, 2) /= reduction;
        const stackalign::RefinementPyramid earlier = stackalign::refinementPyramid(working[k - 1]);
        // The baseline shares its start and earlier pyramid with every changed run below, so only
        // the brightness differs.
        const cv::Mat plain = stackalign::refinePair(stackalign::MotionModel::ScaleShift, earlier,
                                                     stackalign::refinementPyramid(working[k]), start);
        if (plain.empty()) continue;
        for (std::size_t c = 0; c < changes.size(); ++c) {
            const cv::Mat changed = stackalign::refinePair(stackalign::MotionModel::ScaleShift, earlier,
                                                           stackalign::refinementPyramid(withBrightness(working[k], changes[c])),
                                                           start);
            // A failed refinement drops only this change's entry, so lists can differ in length
            // and positions don't identify pairs.
            if (!changed.empty())
                moves[c].push_back(reduction * stackalign::cornerDistance(changed, plain, working[k].size()));
        }
    }
    return moves;
}

}  // namespace benchsupport
