// SPDX-License-Identifier: Apache-2.0
// The library's bilinear affine warp of 8-bit images with reflected borders, for a map that only
// scales and shifts, with the same pixel values, done one axis after the other; and the same
// warp of 16-bit images, in the same fixed point.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// Whether warpScaleShift takes this warp: an 8- or 16-bit source, a forward map (no WARP_INVERSE_MAP)
// that neither turns nor shears, INTER_LINEAR and BORDER_REFLECT_101.
bool isScaleShiftWarp(const cv::Mat& source, const cv::Matx23d& map, int flags, int borderMode);

// cv::warpAffine(source, out, map, size, INTER_LINEAR, BORDER_REFLECT_101) for such a warp,
// pixel for pixel: the library places each output pixel's source position to 1/32 pixel and
// weighs the four neighbours in fixed point; for a scale and a shift those weights are products
// of one weight per axis, so the same sums can be made down the columns and then along the rows,
// over contiguous memory. 16-bit images get the same positions and weights, their sums rounded
// to whole levels once (the library sums them in floating point: its values may differ from
// these by a level). out's buffer is reused when it has the right size and type.
void warpScaleShift(const cv::Mat& source, cv::Mat& out, const cv::Matx23d& map, cv::Size size);

}  // namespace stackalign
