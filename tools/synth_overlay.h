// SPDX-License-Identifier: Apache-2.0
// The static overlay that a microscope camera burns into every frame at the same pixels: a
// scale bar on a dark box in the lower right corner and a date stamp on a dark box in the lower
// left, which stand still while the scene moves.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace synth {

// The overlay's boxes in a frame of `size`: the date stamp's, then the scale bar's; together
// about 6% of the frame.
std::vector<cv::Rect> overlayBoxes(cv::Size size);

// Draws the overlay into a rendered frame (8- or 16-bit, grey or colour), the same pixels in
// every frame of that size.
void drawOverlay(cv::Mat& frame);

}  // namespace synth
