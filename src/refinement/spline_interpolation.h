// SPDX-License-Identifier: Apache-2.0
// Cubic B-spline interpolation: the coefficients of the spline that passes through every pixel
// of an image, and its weights between pixels. Bilinear interpolation moves fine detail by a
// few thousandths of a pixel, by how far between pixels a sample falls; the spline keeps it in
// place to within a few hundred-thousandths, so that a fit over resampled images ends where the
// images agree, not where the resampling errors balance.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// The coefficients (CV_32F, the image's size) whose cubic B-spline takes every pixel's value
// at the pixel, for a one-channel 16-bit or single-precision image; the image is mirrored
// about its edge pixels beyond its borders.
cv::Mat splineCoefficients(const cv::Mat& image);

// The weights of the four coefficients around a position t in [0, 1) past the second of them.
struct SplineWeights {
    float w0, w1, w2, w3;
};

inline SplineWeights splineWeights(float t) {
    const float u = 1.0f - t, t2 = t * t, t3 = t2 * t;
    const float w0 = u * u * u * (1.0f / 6.0f), w3 = t3 * (1.0f / 6.0f);
    const float w1 = 2.0f / 3.0f - t2 + 0.5f * t3;
    return {w0, w1, 1.0f - w0 - w1 - w3, w3};
}

}  // namespace stackalign
