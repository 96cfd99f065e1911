// SPDX-License-Identifier: Apache-2.0
// The optics and the sensor of a synthetic focus stack: each frame's focal plane and the defocus
// it gives across the frame, the flicker of its brightness and how that varies across the frame,
// the scene's contrast, and noise.
#pragma once

#include "synth_frame.h"

#include <opencv2/core.hpp>

#include <vector>

namespace synth {

// Frame k's focal plane in the depth map's range [0, 1].
double focalPlane(const FocusStackSettings& s, int k);

// Brightness of frame k against frame 0.
double frameGain(const FocusStackSettings& s, int k);

// Frame k's brightness against frame 0 at each pixel: the flicker's gain, times a tilt from top
// to bottom and the vignetting.
FrameBrightness frameBrightness(const FocusStackSettings& s, int k);

// The tilt and vignetting of a frame of `size` at pixel (col, row), without the gain.
double brightnessAcross(const FrameBrightness& b, cv::Size size, int col, int row);

// Rows and columns rendered around a band so that its blur needs nothing invented (a slipped
// frame's blur too, when the stack has any: slipPadding of them).
int defocusPadding(const FocusStackSettings& s);
int slipPadding(const FocusStackSettings& s);

// Applies the stack's contrast about mid grey and its brightness to the scene image.
void applyContrast(const FocusStackSettings& s, cv::Mat& image);

// The band's pixels at the blur levels it needs; position gives, per pixel, the fractional
// level (blur sigma / level step) to blend, and is empty when there is no defocus.
struct BlurredBand {
    std::vector<cv::Mat> levels;
    cv::Mat position;
    int lowest = 0;
    int highest = 0;
};

// Blurs padded, the band of `size` at frame pixel origin resampled with defocusPadding on every
// side, to each level that the depth under the band asks for (with a near layer, the depth and
// cover of it that rendering the band left in work).
BlurredBand blurBand(const FrameJob& job, Workspace& work, const cv::Mat& padded, cv::Point origin,
                     cv::Size size);

// Blends the two levels around each pixel's blur and adds the noise of that frame row into out,
// a row of 8- or 16-bit samples as the band's.
void composeRow(const FrameJob& job, const BlurredBand& band, int row, int frameRow, uchar* out);

}  // namespace synth
