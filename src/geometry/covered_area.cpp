// SPDX-License-Identifier: Apache-2.0
#include "covered_area.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace stackalign {

namespace {

// The warp interpolates at positions rounded to 1/32 pixel: an output pixel whose source
// position lies within half of that outside the input is taken from the input's edge pixel.
constexpr double kPositionRounding = 1.0 / 64.0;

// The output pixels [first, last] of one row; none when first > last.
struct Span {
    int first = 0, last = -1;
};

// The pixels of output row y that one map fills from its input: along the row the source
// position moves by a fixed step, and each of its two coordinates must stay between the input's
// first and last pixel centres. The intersection of the frames is convex: one span per row.
Span rowSpan(const cv::Matx23d& inverse, cv::Size input, int y, int width) {
    double low = 0, high = width - 1;
    for (int axis = 0; axis < 2; ++axis) {
        const double origin = inverse(axis, 1) * y + inverse(axis, 2), step = inverse(axis, 0);
        const double least = -kPositionRounding, most = (axis == 0 ? input.width : input.height) - 1 + kPositionRounding;
        if (step == 0) {
            if (origin < least || origin > most) return {};
            continue;
        }
        const double enter = (least - origin) / step, leave = (most - origin) / step;
        low = std::max(low, std::min(enter, leave));
        high = std::min(high, std::max(enter, leave));
    }
    if (!(low <= high)) return {};
    return {static_cast<int>(std::ceil(low)), static_cast<int>(std::floor(high))};
}

// The largest rectangle of whole rows [top, bottom] within the spans: for each top row, the rows
// below it narrow the common span until it can no longer beat the best found.
cv::Rect largestRectangle(const std::vector<Span>& rows) {
    const int height = static_cast<int>(rows.size());
    cv::Rect best;
    std::int64_t bestArea = 0;
    for (int top = 0; top < height; ++top) {
        int first = rows[top].first, last = rows[top].last;
        for (int bottom = top; bottom < height; ++bottom) {
            first = std::max(first, rows[bottom].first);
            last = std::min(last, rows[bottom].last);
            const std::int64_t width = last - first + 1;
            if (width <= 0 || width * (height - top) <= bestArea) break;
            if (width * (bottom - top + 1) > bestArea) {
                bestArea = width * (bottom - top + 1);
                best = {first, top, static_cast<int>(width), bottom - top + 1};
            }
        }
    }
    return best;
}

// The map from frame 0 back into an input; none when the transform fills no area at all.
bool inverseOf(const cv::Mat& transform, cv::Matx23d& inverse) {
    const cv::Matx23d map(transform);
    if (map(0, 0) * map(1, 1) - map(0, 1) * map(1, 0) == 0) return false;
    cv::invertAffineTransform(map, inverse);
    return true;
}

}  // namespace

cv::Rect coveredArea(const std::vector<cv::Mat>& transforms, const std::vector<cv::Size>& sizes, cv::Size referenceSize) {
    std::vector<Span> rows(static_cast<std::size_t>(std::max(referenceSize.height, 0)),
                           Span{0, referenceSize.width - 1});
    for (std::size_t k = 0; k < transforms.size(); ++k) {
        cv::Matx23d inverse;
        if (!inverseOf(transforms[k], inverse)) return {};
        for (std::size_t y = 0; y < rows.size(); ++y) {
            if (rows[y].first > rows[y].last) continue;
            const Span span = rowSpan(inverse, sizes[k], static_cast<int>(y), referenceSize.width);
            rows[y] = {std::max(rows[y].first, span.first), std::min(rows[y].last, span.last)};
        }
    }
    return largestRectangle(rows);
}

OpaqueColumns columnsFromInput(const cv::Mat& transform, cv::Size inputSize, cv::Size referenceSize) {
    OpaqueColumns columns(static_cast<std::size_t>(std::max(referenceSize.height, 0)), cv::Range(0, 0));
    cv::Matx23d inverse;
    if (!inverseOf(transform, inverse)) return columns;
    for (std::size_t y = 0; y < columns.size(); ++y) {
        const Span span = rowSpan(inverse, inputSize, static_cast<int>(y), referenceSize.width);
        if (span.first <= span.last) columns[y] = cv::Range(span.first, span.last + 1);
    }
    return columns;
}

}  // namespace stackalign
