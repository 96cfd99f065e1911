// SPDX-License-Identifier: Apache-2.0
#include "scale_shift_warp.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace stackalign {

namespace {

// The library's bilinear warp: source positions in fixed point of 1/1024 pixel, rounded to the
// nearest 1/32 pixel; each neighbour weighs the product of its two axes' weights, (32 - f) and f
// for a fraction f in 1/32, and the weighted sum is rounded to the nearest whole value.
constexpr double kPositionScale = 1024.0;
constexpr int kPositionToFractionBits = 5;  // from 1/1024 to 1/32
constexpr int kFractionBits = 5;
constexpr int kFractions = 1 << kFractionBits;
constexpr int kPositionRounding = 1 << (kPositionToFractionBits - 1);  // half of 1/32
constexpr int kWeightBits = 2 * kFractionBits;                         // both axes' weights
constexpr int kWeightRounding = 1 << (kWeightBits - 1);
// Source indices beyond this are not taken: the library keeps them in 16 bits.
constexpr int kLargestIndex = 30000;
constexpr double kOutputPixelsPerStripe = 65536.0;  // how finely rows are shared among threads

// Whole source index and fraction (in 1/32) of each output position along one axis.
struct AxisPlaces {
    std::vector<int> index, fraction;
};

AxisPlaces placesFrom(const std::vector<int>& fixedPositions) {
    AxisPlaces places;
    for (int position : fixedPositions) {
        const int inThirtySeconds = position >> kPositionToFractionBits;
        places.index.push_back(inThirtySeconds >> kFractionBits);
        places.fraction.push_back(inThirtySeconds & (kFractions - 1));
    }
    return places;
}

// Along a row the library rounds the shift and each column's scaled position on their own; down
// the columns, each row's whole position.
AxisPlaces columnPlaces(int count, double scale, double shift) {
    const int start = static_cast<int>(std::lrint(shift * kPositionScale)) + kPositionRounding;
    std::vector<int> positions(count);
    for (int x = 0; x < count; ++x) positions[x] = start + static_cast<int>(std::lrint(scale * x * kPositionScale));
    return placesFrom(positions);
}

AxisPlaces rowPlaces(int count, double scale, double shift) {
    std::vector<int> positions(count);
    for (int y = 0; y < count; ++y)
        positions[y] = static_cast<int>(std::lrint((scale * y + shift) * kPositionScale)) + kPositionRounding;
    return placesFrom(positions);
}

// The map from output to source positions, as the library inverts the forward map.
struct BackMap {
    double scaleX, shiftX, scaleY, shiftY;
};

BackMap backMapOf(const cv::Matx23d& m) {
    const double determinant = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    const double d = determinant != 0.0 ? 1.0 / determinant : 0.0;
    const double scaleX = m(1, 1) * d, scaleY = m(0, 0) * d;
    const double turnX = m(0, 1) * -d, turnY = m(1, 0) * -d;  // zero, kept for the library's sums
    return {scaleX, -scaleX * m(0, 2) - turnX * m(1, 2), scaleY, -turnY * m(0, 2) - scaleY * m(1, 2)};
}

// Output columns [first, last) whose two source columns are index + offset and the next one,
// both inside the source.
struct Stretch {
    int first, last, offset;
};

// How the output columns read the source: inner stretches, and the columns at the edges whose
// neighbours are reflected.
struct ColumnPlan {
    AxisPlaces places;
    std::vector<Stretch> stretches;
    std::vector<int> edgeColumns;
    int firstSource = 0, lastSource = -1;  // source columns the stretches read
    std::vector<ushort> byteFractions;      // each output byte's column fraction
};

ColumnPlan planColumns(AxisPlaces places, int sourceCols, int channels) {
    ColumnPlan plan;
    plan.places = std::move(places);
    const AxisPlaces& placed = plan.places;
    const int count = static_cast<int>(placed.index.size());
    plan.firstSource = sourceCols;
    for (int x = 0; x < count; ++x) {
        const int index = placed.index[x];
        if (index < 0 || index > sourceCols - 2) {
            plan.edgeColumns.push_back(x);
            continue;
        }
        const int offset = index - x;
        if (plan.stretches.empty() || plan.stretches.back().offset != offset || plan.stretches.back().last != x)
            plan.stretches.push_back({x, x, offset});
        plan.stretches.back().last = x + 1;
        plan.firstSource = std::min(plan.firstSource, index);
        plan.lastSource = std::max(plan.lastSource, index + 1);
    }
    plan.byteFractions.resize(static_cast<std::size_t>(count) * channels);
    for (int x = 0; x < count; ++x)
        for (int c = 0; c < channels; ++c) plan.byteFractions[x * channels + c] = static_cast<ushort>(placed.fraction[x]);
    return plan;
}

// The sums down the columns: 16 bits hold 32 times an 8-bit sample, 32 bits a 16-bit one; the
// sums along the rows, 32 times more, still fit in an int.
template <typename Sample>
using ColumnSum = std::conditional_t<sizeof(Sample) == 1, ushort, std::uint32_t>;

// One output row from the two source rows it reads (reflected when outside) and their weight.
template <typename Sample>
void warpRow(const Sample* upper, const Sample* lower, int fy, const ColumnPlan& plan, int sourceCols, int channels,
             std::vector<ColumnSum<Sample>>& columns, Sample* out) {
    using Sum = ColumnSum<Sample>;
    const int upperWeight = kFractions - fy;
    // Down the columns first: each source sample of the two rows, weighted.
    for (int b = plan.firstSource * channels; b < (plan.lastSource + 1) * channels; ++b)
        columns[b] = static_cast<Sum>(upperWeight * upper[b] + fy * lower[b]);
    // Then along the row, a stretch at a time.
    const ushort* fractions = plan.byteFractions.data();
    for (const Stretch& s : plan.stretches) {
        const Sum* left = columns.data() + (s.first + s.offset) * channels;
        const Sum* right = left + channels;
        const ushort* f = fractions + s.first * channels;
        Sample* to = out + s.first * channels;
        const int samples = (s.last - s.first) * channels;
        for (int b = 0; b < samples; ++b)
            to[b] = static_cast<Sample>(((kFractions - f[b]) * left[b] + f[b] * right[b] + kWeightRounding) >> kWeightBits);
    }
    for (int x : plan.edgeColumns) {
        const int index = plan.places.index[x], fx = plan.places.fraction[x];
        const int x0 = cv::borderInterpolate(index, sourceCols, cv::BORDER_REFLECT_101) * channels;
        const int x1 = cv::borderInterpolate(index + 1, sourceCols, cv::BORDER_REFLECT_101) * channels;
        for (int c = 0; c < channels; ++c) {
            const int left = upperWeight * upper[x0 + c] + fy * lower[x0 + c];
            const int right = upperWeight * upper[x1 + c] + fy * lower[x1 + c];
            out[x * channels + c] =
                static_cast<Sample>(((kFractions - fx) * left + fx * right + kWeightRounding) >> kWeightBits);
        }
    }
}

bool withinIndices(const AxisPlaces& places) {
    const auto [low, high] = std::minmax_element(places.index.begin(), places.index.end());
    return places.index.empty() || (*low >= -kLargestIndex && *high <= kLargestIndex);
}

template <typename Sample>
void warpRows(const cv::Mat& source, cv::Mat& out, const ColumnPlan& plan, const AxisPlaces& down, cv::Size size) {
    const int channels = source.channels();
    cv::parallel_for_(
        cv::Range(0, size.height),
        [&](const cv::Range& rows) {
            std::vector<ColumnSum<Sample>> columns(static_cast<std::size_t>(source.cols) * channels);
            for (int y = rows.start; y < rows.end; ++y) {
                const int index = down.index[y];
                const Sample* upper =
                    source.ptr<Sample>(cv::borderInterpolate(index, source.rows, cv::BORDER_REFLECT_101));
                const Sample* lower =
                    source.ptr<Sample>(cv::borderInterpolate(index + 1, source.rows, cv::BORDER_REFLECT_101));
                warpRow(upper, lower, down.fraction[y], plan, source.cols, channels, columns, out.ptr<Sample>(y));
            }
        },
        static_cast<double>(size.area()) / kOutputPixelsPerStripe);
}

}  // namespace

bool isScaleShiftWarp(const cv::Mat& source, const cv::Matx23d& map, int flags, int borderMode) {
    return (source.depth() == CV_8U || source.depth() == CV_16U) && flags == cv::INTER_LINEAR &&
           borderMode == cv::BORDER_REFLECT_101 &&
           map(0, 1) == 0.0 && map(1, 0) == 0.0 && map(0, 0) != 0.0 && map(1, 1) != 0.0 &&
           std::isfinite(map(0, 0)) && std::isfinite(map(1, 1)) && std::isfinite(map(0, 2)) &&
           std::isfinite(map(1, 2));
}

void warpScaleShift(const cv::Mat& source, cv::Mat& out, const cv::Matx23d& map, cv::Size size) {
    const BackMap back = backMapOf(map);
    AxisPlaces across = columnPlaces(size.width, back.scaleX, back.shiftX);
    const AxisPlaces down = rowPlaces(size.height, back.scaleY, back.shiftY);
    if (source.empty() || !withinIndices(across) || !withinIndices(down)) {
        cv::warpAffine(source, out, map, size, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, cv::Scalar());
        return;
    }
    const ColumnPlan plan = planColumns(std::move(across), source.cols, source.channels());
    out.create(size, source.type());
    if (source.depth() == CV_16U) warpRows<ushort>(source, out, plan, down, size);
    else warpRows<uchar>(source, out, plan, down, size);
}

}  // namespace stackalign
