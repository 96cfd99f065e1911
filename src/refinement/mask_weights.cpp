// SPDX-License-Identifier: Apache-2.0
#include "mask_weights.h"

#include "refinement_pyramid.h"

#include <opencv2/imgproc.hpp>

namespace stackalign::refinement {
namespace {

// Level pixels next to a mask's outside that are left out as well: the level's smoothing, the
// reductions that made it and its gradients reach about three pixels of the level, and the model
// moves by a fraction of a pixel on a level once the coarser ones brought it close.
constexpr int kMaskMargin = 4;
constexpr double kWhollyInside = 254.5;  // of a mask's levels, averaged over a level's pixel

}  // namespace

cv::Mat maskOnLevel(const cv::Mat& mask, cv::Size size) {
    if (mask.empty()) return {};
    cv::Mat level;
    cv::resize(mask, level, size, 0, 0, cv::INTER_AREA);
    cv::threshold(level, level, kWhollyInside, 255, cv::THRESH_BINARY);
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {2 * kMaskMargin + 1, 2 * kMaskMargin + 1});
    cv::erode(level, level, square);
    return level;
}

Level maskedLevel(const Level& level, const AffineModel& model) {
    if (level.imageMask.empty() && level.templMask.empty()) return level;
    const cv::Size size = level.templ.size();
    cv::Mat inside(size, CV_8U, cv::Scalar(255));
    if (!level.imageMask.empty()) {
        // Template pixel q reads the image at A q + t: the image's mask read there (outside the
        // image, where nothing is read, as inside).
        const cv::Matx23d toImage(model.a00, model.a01, model.tx, model.a10, model.a11, model.ty);
        cv::warpAffine(level.imageMask, inside, toImage, size, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(255));
    }
    if (!level.templMask.empty()) inside &= level.templMask;
    Level masked = level;
    inside.convertTo(masked.weights, CV_32F, 1.0 / 255.0);
    return masked;
}

const float* maskWeighted(const Level& level, int y, const float* taper, cv::Range run, std::vector<float>& buffer) {
    if (level.weights.empty()) return taper;
    buffer.resize(level.weights.cols);
    const float* weights = level.weights.ptr<float>(y);
    for (int x = run.start; x < run.end; ++x) buffer[x] = taper[x] * weights[x];
    return buffer.data();
}

}  // namespace stackalign::refinement
