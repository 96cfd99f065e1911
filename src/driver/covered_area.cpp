// SPDX-License-Identifier: Apache-2.0
#include "covered_area.h"

#include <algorithm>
#include <cmath>

namespace stackalign {

namespace {

// The warp interpolates at positions rounded to 1/32 pixel: an output pixel whose source
// position lies within half of that outside the input is taken from the input's edge pixel.
constexpr double kPositionRounding = 1.0 / 64.0;

// [first, last] output pixels along one axis whose source position, (x - shift) / scale, lies
// within [0, inputLength - 1].
std::pair<int, int> coveredSpan(double scale, double shift, int inputLength) {
    const double low = shift;
    const double high = shift + scale * (inputLength - 1);
    return {static_cast<int>(std::ceil(low - kPositionRounding * scale)),
            static_cast<int>(std::floor(high + kPositionRounding * scale))};
}

}  // namespace

cv::Rect coveredArea(const std::vector<cv::Mat>& transforms, const std::vector<cv::Size>& sizes, cv::Size referenceSize) {
    int left = 0, top = 0, right = referenceSize.width - 1, bottom = referenceSize.height - 1;
    for (std::size_t k = 0; k < transforms.size(); ++k) {
        const cv::Matx23d map(transforms[k]);
        const auto [x0, x1] = coveredSpan(map(0, 0), map(0, 2), sizes[k].width);
        const auto [y0, y1] = coveredSpan(map(1, 1), map(1, 2), sizes[k].height);
        left = std::max(left, x0);
        right = std::min(right, x1);
        top = std::max(top, y0);
        bottom = std::min(bottom, y1);
    }
    if (left > right || top > bottom) return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace stackalign
