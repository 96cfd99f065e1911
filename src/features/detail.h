// SPDX-License-Identifier: Apache-2.0
// How much detail a working image holds, as one number: what tells a sharp frame from one blurred
// or blank, for choosing the frame that the others are aligned onto.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// The working image is reduced this many times (averaging its pixels) before its detail is
// measured: sensor noise, which would count as detail pixel by pixel, averages out there (its
// share falls sixteen-fold), while the scene's detail at that scale stays. A sharp generated
// 640x480 frame keeps 0.7 of its figure after a Gaussian blur of 2 px, 0.27 after 5 px and 0.07
// after 10; a faint one (a quarter of the contrast) 0.7, 0.28 and 0.08.
constexpr int kDetailReduction = 4;

// The mean squared gradient (grey levels per pixel, Sobel) of the grey 8-bit image reduced by
// kDetailReduction: 0 for a blank image.
double detailEnergy(const cv::Mat& grey);

}  // namespace stackalign
