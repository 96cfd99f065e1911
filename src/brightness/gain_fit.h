// SPDX-License-Identifier: Apache-2.0
// The gain field that brings a frame's brightness and colour to those of the reference frame,
// fitted robustly on the two frames' grids, strongly smoothed, where both show the scene.
#pragma once

#include "brightness_grid.h"
#include "gain_field.h"

#include <opencv2/core.hpp>

namespace stackalign {

// The field that, applied to the frame (aligned onto the reference, both reduced to grids of one
// frame and cell), makes its smoothed grid the reference's. Only the cells covered (CV_8U, 1:
// the frame's own pixels there) with few clipped pixels in either frame count, and in each
// channel only those that neither frame shows near black; each is the mean of its neighbourhood
// of such cells (the smoothing keeps the mean of what defocus spreads out). Cells that disagree
// with the fit (detail that one frame holds and the other does not) count less and less; with
// too few cells for a field the gain is one number per channel, and with almost none it is 1.
GainField fitGainField(const BrightnessGrid& reference, const BrightnessGrid& frame, const cv::Mat& covered);

}  // namespace stackalign
