// SPDX-License-Identifier: Apache-2.0
// A pair one of whose frames is far blurrier than the other, its fine detail gone, fitted where
// that blur leaves detail to both: the frames reduced until the blur spans a few pixels, the
// sharper one blurred to the other's blur, the pair searched over scales by phase correlation
// and refined on those copies. How far the images' agreement there falls under displaced models
// bounds how far the fit may be off.
#pragma once

#include "types.h"

#include <opencv2/core.hpp>

#include <optional>

namespace stackalign {

struct BlurredFit {
    cv::Mat pair;        // working pixels, of the motion model's form
    double bound = 0.0;  // working pixels at the later image's corners: how far the pair may lie off
    double blur = 0.0;   // the blur gap it was fitted across (working pixels)
};

// earlier, later: grey working images (8-bit or single precision); agreementFactor: the
// reduction of the pair's agreement images, against whose bands a blur counts as heavy. Nothing
// when neither frame is far blurrier than the other, or when the images at that blur confirm no
// fit.
std::optional<BlurredFit> fitAcrossBlur(const cv::Mat& earlier, const cv::Mat& later, double agreementFactor,
                                        MotionModel motion);

}  // namespace stackalign
