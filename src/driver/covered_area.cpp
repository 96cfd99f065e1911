// SPDX-License-Identifier: Apache-2.0
#include "covered_area.h"

#include <algorithm>
#include <cmath>

namespace stackalign {

namespace {

// The warp interpolates at positions rounded to 1/32 pixel: an output pixel whose source
// position lies within half of that outside the input is taken from the input's edge pixel.
constexpr double kPositionRounding = 1.0 / 64.0;

// [first, last] output pixels along one axis between low and high, the positions where the
// input's first and last pixel centres land; `scale` output pixels per input pixel.
std::pair<int, int> coveredSpan(double low, double high, double scale) {
    return {static_cast<int>(std::ceil(low - kPositionRounding * scale)),
            static_cast<int>(std::floor(high + kPositionRounding * scale))};
}

}  // namespace

// For a map that turns, the input's border lands on a turned rectangle: each side of the
// axis-aligned rectangle inside it is bounded by the inner of the two corners on that side.
// Without a turn both corners of a side agree.
cv::Rect coveredArea(const std::vector<cv::Mat>& transforms, const std::vector<cv::Size>& sizes, cv::Size referenceSize) {
    int left = 0, top = 0, right = referenceSize.width - 1, bottom = referenceSize.height - 1;
    for (std::size_t k = 0; k < transforms.size(); ++k) {
        const cv::Matx23d map(transforms[k]);
        const double lastX = sizes[k].width - 1, lastY = sizes[k].height - 1;
        const auto at = [&](double x, double y) {
            return cv::Point2d(map(0, 0) * x + map(0, 1) * y + map(0, 2), map(1, 0) * x + map(1, 1) * y + map(1, 2));
        };
        const cv::Point2d topLeft = at(0, 0), topRight = at(lastX, 0), bottomLeft = at(0, lastY),
                          bottomRight = at(lastX, lastY);
        const double scale = std::hypot(map(0, 0), map(1, 0));
        const auto [x0, x1] = coveredSpan(std::max(topLeft.x, bottomLeft.x), std::min(topRight.x, bottomRight.x), scale);
        const auto [y0, y1] = coveredSpan(std::max(topLeft.y, topRight.y), std::min(bottomLeft.y, bottomRight.y), scale);
        left = std::max(left, x0);
        right = std::min(right, x1);
        top = std::max(top, y0);
        bottom = std::min(bottom, y1);
    }
    if (left > right || top > bottom) return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace stackalign
