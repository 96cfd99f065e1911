// SPDX-License-Identifier: Apache-2.0
#include "working_images.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace stackalign {

namespace {
constexpr int kFullScaleRowLimit = 2000;  // below this image 0 is worked on at full size
constexpr int kRowsPerScaleStep = 1000;
// Working pixels at most: more than any frame of ordinary proportions keeps after the rule by
// rows (a frame of 1999 rows three times as wide), so that only frames far wider than tall are
// reduced further, and their cost per frame stays bounded.
constexpr double kLargestWorkingPixels = 12e6;
constexpr double kHalfWay = 127.5;  // of a mask's levels, averaged over a working pixel
}  // namespace

float workingScaleFor(cv::Size frame) {
    int divisor = frame.height < kFullScaleRowLimit ? 1 : frame.height / kRowsPerScaleStep;
    const double pixels = static_cast<double>(frame.width) * frame.height;
    while (pixels > kLargestWorkingPixels * divisor * divisor) ++divisor;
    return static_cast<float>(1.0 / divisor);
}

// By the whole divisor the scale is made of, so that a frame of frame 0's size is never reduced.
double workedPixels(double pixels, float workingScale) {
    const double divisor = static_cast<double>(std::max(1L, std::lround(1.0 / workingScale)));
    return std::min(pixels, kLargestWorkingPixels * divisor * divisor);
}

cv::Size workedFrameSize(cv::Size frame, float workingScale) {
    const double pixels = static_cast<double>(frame.width) * frame.height;
    const double worked = workedPixels(pixels, workingScale);
    if (worked >= pixels) return frame;
    const double factor = std::sqrt(worked / pixels);
    return {std::max(1, static_cast<int>(frame.width * factor)), std::max(1, static_cast<int>(frame.height * factor))};
}

cv::Mat makeWorkingImage(const cv::Mat& full, float workingScale) {
    cv::Mat working;
    const double scale = workingScale;
    const cv::Size scaled(cvRound(full.cols * scale), cvRound(full.rows * scale));
    // A frame a pixel or two across would shrink to nothing: it is kept one pixel across.
    if (scaled.width < 1 || scaled.height < 1) {
        cv::resize(full, working, cv::Size(std::max(scaled.width, 1), std::max(scaled.height, 1)), 0, 0,
                   cv::INTER_LINEAR);
        return working;
    }
    cv::resize(full, working, cv::Size(), workingScale, workingScale, cv::INTER_LINEAR);
    return working;
}

cv::Mat makeWorkingMask(const cv::Mat& mask, cv::Size workingSize) {
    cv::Mat working;
    cv::resize(mask, working, workingSize, 0, 0, cv::INTER_AREA);
    cv::threshold(working, working, kHalfWay, 255, cv::THRESH_BINARY);
    return working;
}

}  // namespace stackalign
