// SPDX-License-Identifier: Apache-2.0
// An alignment score that needs no ground truth: the motion still left between neighbouring
// aligned frames is measured on the images (affine, enhanced correlation coefficient, coarse to
// fine) and composed back to frame 0, so that each frame gets the distance, at frame 0's
// corners, between where it shows the scene and where frame 0 shows it.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace benchsupport {

// Corner distances in frame-0 pixels. The residual motion is affine; its part that one scale
// and one shift can express (fitted over the frame) is what an aligner of that model could
// have removed, the rest (rotation, shear, uneven scale) it could not.
struct FrameDrift {
    double pairResidual = 0.0;  // largest corner motion between this aligned frame and the one before
    double drift = 0.0;         // largest corner distance from frame 0, the pair residuals composed
    double pairInModel = 0.0;   // the same two, for the scale-and-shift part of the residual
    double driftInModel = 0.0;
    bool measured = false;      // false when the correlation did not converge for this pair
};

// The part of frame 0 (of size frame) that every frame covers with its own pixels, less a
// margin: transforms map each frame onto frame 0, sources are the frames' own sizes.
cv::Rect commonArea(const std::vector<cv::Mat>& transforms, const std::vector<cv::Size>& sources, cv::Size frame);

// aligned: the aligned frames (any type), all at frame 0's size; transforms: each frame's map
// onto frame 0 (2x3), used only to leave out what the warp filled in by reflection.
// Entry 0 of the result is frame 0 itself (zero).
std::vector<FrameDrift> residualDrift(const std::vector<cv::Mat>& aligned, const std::vector<cv::Mat>& transforms,
                                      const std::vector<cv::Size>& sourceSizes);

// How far apart two outputs lie: the largest corner distance, in frame-0 pixels, of the affine
// motion measured between them and of its scale-and-shift part (-1 where the correlation did
// not converge).
struct OutputDifference {
    double affine = -1.0, scaleShift = -1.0;
};

// For two runs' aligned frames that should show the same content (outputs a[k] and b[k]): the
// motion between a[k] and b[k], measured by the same correlation over the area every frame of
// both runs covers (transforms and sourceSizes hold both runs' entries). Where both runs moved
// their frames by a scale and a shift, so do the outputs against each other: the scale-and-shift
// part leaves out what the correlation's own shear and stretch add.
std::vector<OutputDifference> outputDifferences(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b,
                                                const std::vector<cv::Mat>& transforms,
                                                const std::vector<cv::Size>& sourceSizes);

// A plain reference aligner to compare with: the affine map of each frame onto the one before
// by the same correlation (or only its scale-and-shift part), chained to frame 0. Returns every
// frame's map onto frame 0 (2x3, CV_32F, forward, as the tool's transforms) for frames given
// in grey.
std::vector<cv::Mat> chainedCorrelationTransforms(const std::vector<cv::Mat>& greyFrames, bool scaleAndShiftOnly);

}  // namespace benchsupport
