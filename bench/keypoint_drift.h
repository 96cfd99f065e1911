// SPDX-License-Identifier: Apache-2.0
// A second alignment score that needs no ground truth, independent of the correlation one: the
// scale and shift left between neighbouring aligned frames is fitted on mutual SIFT matches
// (robustly, then by least squares on the inliers) and composed back to frame 0. It weights the
// sharp, in-focus detail of each pair, where the correlation score weights every pixel alike.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace benchsupport {

struct KeypointDrift {
    double pairResidual = 0.0;  // largest corner motion between this aligned frame and the one before
    double drift = 0.0;         // largest corner distance from frame 0, the pair residuals composed
    int inliers = 0;            // matches that the pair's fit rests on
    bool measured = false;      // false when too few matches agreed
};

// aligned: the aligned frames (grey or colour, 8-bit), all at frame 0's size; transforms and
// sourceSizes as for residualDrift, to leave out what the warp filled in by reflection.
// Entry 0 is frame 0 itself (zero).
std::vector<KeypointDrift> keypointDrift(const std::vector<cv::Mat>& aligned, const std::vector<cv::Mat>& transforms,
                                         const std::vector<cv::Size>& sourceSizes);

// The scale and shift (s, tx, ty) that maps `later` points onto `earlier` points: robust
// two-point sampling within inlierDistance pixels, then least squares on the inliers. Returns
// the number of inliers (0 when fewer than minInliers agree).
int fitScaleShiftRobustly(const std::vector<cv::Point2f>& earlier, const std::vector<cv::Point2f>& later,
                          double inlierDistance, cv::Vec3d& model);

}  // namespace benchsupport
