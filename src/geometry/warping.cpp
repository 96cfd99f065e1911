// SPDX-License-Identifier: Apache-2.0
// Affine warps of images of any size: the library's own warp for ordinary images (or the same
// warp made faster for 8- and 16-bit images under a scale and a shift), tiles for images too large for it.
#include "warping.h"

#include "scale_shift_warp.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace stackalign {

namespace {

// The library's warp addresses source and output pixels with 16-bit coordinates (below 32767).
constexpr int kLargestWarpSide = 32000;
constexpr int kWarpTileSide = 4096;
constexpr int kInterpolationMargin = 2;  // source pixels read around a position, with rounding

// The source indices, unbounded, that output pixels [first, last] along one axis read: the
// positions the back map gives them, widened by the interpolation's reach.
struct Span {
    int first = 0, last = 0;
    int length() const { return last - first + 1; }
};

// Where a tile's positions fall in the source, before any border rule.
void spansOf(const cv::Rect& tile, const cv::Matx23d& back, Span& columns, Span& rows) {
    double left = HUGE_VAL, right = -HUGE_VAL, top = HUGE_VAL, bottom = -HUGE_VAL;
    for (const int x : {tile.x, tile.x + tile.width - 1})
        for (const int y : {tile.y, tile.y + tile.height - 1}) {
            const cv::Vec2d p = back * cv::Vec3d(x, y, 1.0);
            left = std::min(left, p[0]);
            right = std::max(right, p[0]);
            top = std::min(top, p[1]);
            bottom = std::max(bottom, p[1]);
        }
    columns = {static_cast<int>(std::floor(left)) - kInterpolationMargin,
               static_cast<int>(std::ceil(right)) + kInterpolationMargin};
    rows = {static_cast<int>(std::floor(top)) - kInterpolationMargin,
            static_cast<int>(std::ceil(bottom)) + kInterpolationMargin};
}

std::vector<int> sourceIndices(const Span& span, int size, int borderMode) {
    std::vector<int> indices(span.length());
    for (int i = 0; i < span.length(); ++i) indices[i] = cv::borderInterpolate(span.first + i, size, borderMode);
    return indices;
}

// The source pixels at unbounded indices columns x rows, the border rule applied: a view of the
// source when they all lie inside it, otherwise a copy gathered run by run.
cv::Mat patchOf(const cv::Mat& source, const Span& columns, const Span& rows, int borderMode) {
    if (columns.first >= 0 && rows.first >= 0 && columns.last < source.cols && rows.last < source.rows)
        return source(cv::Rect(columns.first, rows.first, columns.length(), rows.length()));
    const std::vector<int> x = sourceIndices(columns, source.cols, borderMode);
    const std::vector<int> y = sourceIndices(rows, source.rows, borderMode);
    const std::size_t pixel = source.elemSize();
    cv::Mat patch(rows.length(), columns.length(), source.type());
    for (int i = 0; i < patch.rows; ++i) {
        const uchar* from = source.ptr(y[i]);
        uchar* to = patch.ptr(i);
        for (int j = 0; j < patch.cols;) {
            int run = 1;
            while (j + run < patch.cols && x[j + run] == x[j] + run) ++run;
            std::memcpy(to + j * pixel, from + x[j] * pixel, run * pixel);
            j += run;
        }
    }
    return patch;
}

// Output pixels per tile side such that a tile reads at most kWarpTileSide source pixels across.
int tileSideFor(const cv::Matx23d& back, int tileSide) {
    const double reach = std::max(std::abs(back(0, 0)) + std::abs(back(0, 1)), std::abs(back(1, 0)) + std::abs(back(1, 1)));
    if (!(reach > 1.0)) return tileSide;
    return std::clamp(static_cast<int>(kWarpTileSide / reach), 1, tileSide);
}

}  // namespace

void warpAffineAnySize(const cv::Mat& source, cv::Mat& out, const cv::Matx23d& map, cv::Size size, int flags,
                       int borderMode) {
    if (std::max({source.cols, source.rows, size.width, size.height}) >= kLargestWarpSide)
        warpAffineInTiles(source, out, map, size, flags, borderMode, kWarpTileSide);
    else if (isScaleShiftWarp(source, map, flags, borderMode))
        warpScaleShift(source, out, map, size);
    else
        cv::warpAffine(source, out, map, size, flags, borderMode, cv::Scalar());
}

void warpAffineInTiles(const cv::Mat& source, cv::Mat& out, const cv::Matx23d& map, cv::Size size, int flags,
                       int borderMode, int tileSide) {
    const bool inverse = (flags & cv::WARP_INVERSE_MAP) != 0;
    cv::Matx23d forward = map, back = map;
    cv::invertAffineTransform(map, inverse ? forward : back);
    const int interpolation = flags & ~cv::WARP_INVERSE_MAP;
    const int side = tileSideFor(back, tileSide);
    out.create(size, source.type());
    for (int y = 0; y < size.height; y += side) {
        for (int x = 0; x < size.width; x += side) {
            const cv::Rect tile(x, y, std::min(side, size.width - x), std::min(side, size.height - y));
            Span columns, rows;
            spansOf(tile, back, columns, rows);
            const cv::Mat patch = patchOf(source, columns, rows, borderMode);
            // Tile pixel = forward(patch pixel + patch origin) - tile origin.
            const cv::Matx23d local(forward(0, 0), forward(0, 1),
                                    forward(0, 2) + forward(0, 0) * columns.first + forward(0, 1) * rows.first - tile.x,
                                    forward(1, 0), forward(1, 1),
                                    forward(1, 2) + forward(1, 0) * columns.first + forward(1, 1) * rows.first - tile.y);
            cv::Mat part = out(tile);
            cv::warpAffine(patch, part, local, tile.size(), interpolation, borderMode, cv::Scalar());
        }
    }
}

}  // namespace stackalign
