// SPDX-License-Identifier: Apache-2.0
// How much blurrier one frame of a pair is than the other: the Gaussian that, applied to the
// sharper frame, leaves it with the blurrier one's gradient energy (against the contrast of the
// coarse structure that blur leaves to both), measured on reduced copies.
#pragma once

#include <opencv2/core.hpp>

#include <optional>

namespace stackalign {

struct BlurGap {
    bool earlierBlurrier = false;
    double sigma = 0.0;  // working pixels: the Gaussian that brings the sharper frame to the other's blur
};

// earlier, later: grey working images (8-bit or single precision). Nothing when either shows no
// coarse structure (a blank frame) or the sharper one's gradient energy stays above the
// other's under any blur up to that of the coarse structure.
std::optional<BlurGap> blurGap(const cv::Mat& earlier, const cv::Mat& later);

// The coarse structure whose contrast the gap is measured against, for frames of these sizes:
// the deviation of a Gaussian, working pixels. Blur far beyond it leaves nothing to align by.
double coarseStructure(cv::Size earlier, cv::Size later);

// The image blurred by a Gaussian of deviation sigma (pixels), its border reflected.
cv::Mat blurredBy(const cv::Mat& image, double sigma);

// The grey image reduced by a whole factor (cv::resize, pixel area), in single precision.
cv::Mat reducedBy(const cv::Mat& grey, int factor);

// The blur (Gaussian deviation, pixels of `image`) that takes `sharper` to the gradient energy of
// `blurrier`, each against the contrast its blur by `coarse` pixels leaves; 0 when `sharper` is
// no sharper, and nothing when either has no contrast at that scale or no blur up to `coarse`
// brings `sharper` down to `blurrier`. Both single precision, of one scale.
std::optional<double> matchingBlur(const cv::Mat& sharper, const cv::Mat& blurrier, double coarse);

}  // namespace stackalign
