// SPDX-License-Identifier: Apache-2.0
// How far a brightness that varies across the frame moves the refinement of photographed pairs:
// each neighbour pair refined as it is and with a known field of brightness laid over its later
// frame (a tilt or vignetting), and the distance between the two results at the corners. The
// scene, its defocus and its depth are the photographs' own; only the brightness differs, so
// that any distance is the field's doing.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace benchsupport {

// A field of brightness over a frame: a tilt from one edge to the other (the frame's brightness
// rising by `tiltDown` from its top to its bottom row and by `tiltAcross` from its left to its
// right column, about the centre) and vignetting (the corners `vignetting` darker than the
// centre, falling with the square of the distance from it; negative: brighter).
struct BrightnessChange {
    std::string name;
    double tiltDown = 0.0, tiltAcross = 0.0, vignetting = 0.0;
};

// The changes the benchmark lays over the frames: tilts of 10% down and across, vignetting of
// 10% and of -10%.
std::vector<BrightnessChange> brightnessChanges();

// The frame (8-bit) with the change laid over it, rounded to 8 bits again.
cv::Mat withBrightness(const cv::Mat& frame, const BrightnessChange& change);

// For each neighbour pair (k - 1, k) of the grey frames, started from the pair the run's
// transforms onto frame 0 give: the corner distance between the pair refined as it is and
// refined with each change laid over frame k, in pixels of the frames (one entry per change;
// pairs that do not refine either way are left out).
std::vector<std::vector<double>> brightnessMoves(const std::vector<cv::Mat>& grey, const std::vector<cv::Mat>& transforms,
                                                 const std::vector<BrightnessChange>& changes);

}  // namespace benchsupport
