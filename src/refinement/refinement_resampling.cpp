// SPDX-License-Identifier: Apache-2.0
// Resampling for the refinement: bilinear stretches along rows that read contiguously, and the
// cubic spline's rows on the finest level, in vector registers.
#include "refinement_resampling.h"

#include "spline_interpolation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace stackalign::refinement {
namespace {

constexpr int kBorderMargin = 2;            // template pixels left out at the border

// For each output position along one axis: the source index, the weight of the next
// sample, and whether both samples lie inside the source.
struct AxisSamples {
    std::vector<int> index;
    std::vector<float> weight;
    std::vector<char> valid;
};

AxisSamples axisSamples(int count, double scale, double shift, int sourceSize) {
    AxisSamples samples;
    samples.index.resize(count);
    samples.weight.resize(count);
    samples.valid.resize(count);
    for (int i = 0; i < count; ++i) {
        const double position = scale * i + shift;
        const double floorPosition = std::floor(position);
        samples.index[i] = static_cast<int>(floorPosition);
        samples.weight[i] = static_cast<float>(position - floorPosition);
        samples.valid[i] = floorPosition >= 0 && floorPosition + 1 < sourceSize;
    }
    return samples;
}

// The first and one past the last index of a run of valid samples; the samples of a scale and a
// shift are valid in one run, since positions grow with the index.
cv::Range validRun(const AxisSamples& samples) {
    const int count = static_cast<int>(samples.valid.size());
    int first = kBorderMargin, last = count - kBorderMargin;
    while (first < last && !samples.valid[first]) ++first;
    while (last > first && !samples.valid[last - 1]) --last;
    return {first, last};
}

// Columns [first, last) of the template that read the image at their own index plus offset.
struct ColumnStretch {
    int first, last, offset;
};

// The columns of run cut where the offset of the image index they read changes. Positions move
// by the scale from one column to the next: for the scales of neighbouring frames the offset
// stays for stretches of tens to hundreds of columns, where the reads are contiguous.
std::vector<ColumnStretch> columnStretches(const AxisSamples& xs, cv::Range run) {
    std::vector<ColumnStretch> stretches;
    for (int x = run.start; x < run.end; ++x) {
        const int offset = xs.index[x] - x;
        if (stretches.empty() || stretches.back().offset != offset) stretches.push_back({x, x, offset});
        stretches.back().last = x + 1;
    }
    return stretches;
}

template <class T>
void resampleAs(const Level& level, const Model& model, Resampled& out) {
    const int rows = level.templ.rows, cols = level.templ.cols;
    const AxisSamples xs = axisSamples(cols, model.s, model.tx, level.image.cols);
    const AxisSamples ys = axisSamples(rows, model.s, model.ty, level.image.rows);
    const cv::Range columns = validRun(xs), lines = validRun(ys);
    out.values.create(rows, cols, CV_32F);
    out.area = cv::Rect(columns.start, lines.start, std::max(0, columns.size()), std::max(0, lines.size()));
    out.sums = PhotometricSums{level.mean};
    if (columns.empty()) return;
    // Bilinear, one axis after the other: down the columns first, for the image columns the row
    // reads; then along the row, a stretch of columns with one offset at a time. Both in vector
    // registers.
    const int firstColumn = xs.index[columns.start], lastColumn = xs.index[columns.end - 1] + 1;
    const std::vector<ColumnStretch> stretches = columnStretches(xs, columns);
    const float* fx = xs.weight.data();
    std::vector<float> between(level.image.cols);
    for (int y = lines.start; y < lines.end; ++y) {
        float* row = out.values.ptr<float>(y);
        const T* top = level.image.ptr<T>(ys.index[y]);
        const T* bottom = level.image.ptr<T>(ys.index[y] + 1);
        const float fy = ys.weight[y];
        for (int i = firstColumn; i <= lastColumn; ++i)
            between[i] = float(top[i]) + fy * (float(bottom[i]) - float(top[i]));
        for (const ColumnStretch& stretch : stretches) {
            const float* from = between.data() + (stretch.first + stretch.offset);
            float* to = row + stretch.first;
            const float* w = fx + stretch.first;
            for (int k = 0; k < stretch.last - stretch.first; ++k) to[k] = from[k] + w[k] * (from[k + 1] - from[k]);
        }
        out.sums.addRow(level.templ.ptr<T>(y), row, columns.start, columns.end);
    }
}

// Narrows [first, last) to the x at which offset + slope * x lies in [0, size - 1), where both
// bilinear samples along that axis lie inside an image of that size (for the spline's four, the
// image less a pixel at either end); the bounds only move inwards.
void narrowRun(double slope, double offset, int size, double& first, double& last) {
    const double low = -offset, high = size - 1 - offset;
    if (slope > 0) {
        first = std::max(first, std::ceil(low / slope));
        last = std::min(last, std::ceil(high / slope));
    } else if (slope < 0) {
        first = std::max(first, std::floor(high / slope) + 1);
        last = std::min(last, std::floor(low / slope) + 1);
    } else if (!(low <= 0 && 0 < high)) {
        last = first;
    }
}

// How many steps k >= 0 keep f + d k within [0, 1), at least one (f lies within it) and at most
// limit.
int stepsWithinUnit(double f, double d, int limit) {
    double steps = limit;
    if (d > 0) steps = std::ceil((1.0 - f) / d);
    if (d < 0) steps = std::floor(f / -d) + 1.0;
    return static_cast<int>(std::clamp(steps, 1.0, static_cast<double>(limit)));
}

// Cuts run into stretches over which the sample position (slopeX x + rowX, slopeY x + rowY)
// keeps its whole parts' row and column offset from x, and calls
// stretch(first, length, i, j, fx, fy) with the whole parts and fractions at each stretch's
// first pixel. Positions move linearly along the row, so stretches last hundreds of pixels and
// the fractions change linearly over them: each stretch starts from its exact position and
// reads contiguously, in vector registers.
template <class Stretch>
void forEachStretch(double slopeX, double rowX, double slopeY, double rowY, cv::Range run, Stretch stretch) {
    for (int first = run.start; first < run.end;) {
        const double px = slopeX * first + rowX, py = slopeY * first + rowY;
        const int i = static_cast<int>(px), j = static_cast<int>(py);  // positions are not negative here
        const double fx = px - i, fy = py - j;
        int length = stepsWithinUnit(fx, slopeX - 1.0, run.end - first);
        length = stepsWithinUnit(fy, slopeY, length);
        stretch(first, length, i, j, fx, fy);
        first += length;
    }
}

// The pixels of run resampled bilinearly at (slopeX x + rowX, slopeY x + rowY), where both
// samples along each axis lie inside the image.
template <class T>
void resampleRow(const cv::Mat& image, double slopeX, double rowX, double slopeY, double rowY, cv::Range run,
                 float* out) {
    const float dwx = static_cast<float>(slopeX - 1.0), dwy = static_cast<float>(slopeY);
    forEachStretch(slopeX, rowX, slopeY, rowY, run, [&](int first, int length, int i, int j, double fx, double fy) {
        const T* top = image.ptr<T>(j) + i;
        const T* bottom = image.ptr<T>(j + 1) + i;
        const float wx0 = static_cast<float>(fx), wy0 = static_cast<float>(fy);
        float* to = out + first;
        for (int k = 0; k < length; ++k) {
            const float wx = wx0 + dwx * static_cast<float>(k), wy = wy0 + dwy * static_cast<float>(k);
            const float upper = top[k] + wx * (float(top[k + 1]) - float(top[k]));
            const float lower = bottom[k] + wx * (float(bottom[k + 1]) - float(bottom[k]));
            to[k] = upper + wy * (lower - upper);
        }
    });
}

// One stretch of length pixels from the spline: the fractions start at (tx0, ty0) and move by
// (dtx, dty) per pixel; rows[r] points at the coefficient left of the stretch's first sample in
// its r-th row. On processors that have them, the stretch is worked in wider vector registers
// (the results are the same, bit for bit, the operations being the same).
__attribute__((target_clones("avx2", "default"))) void splineStretch(const float* const rows[4], float tx0,
                                                                      float dtx, float ty0, float dty, int length,
                                                                      float* to) {
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
#pragma omp simd
    for (int k = 0; k < length; ++k) {
        const SplineWeights wx = splineWeights(tx0 + dtx * static_cast<float>(k));
        const SplineWeights wy = splineWeights(ty0 + dty * static_cast<float>(k));
        const float v0 = wx.w0 * r0[k] + wx.w1 * r0[k + 1] + wx.w2 * r0[k + 2] + wx.w3 * r0[k + 3];
        const float v1 = wx.w0 * r1[k] + wx.w1 * r1[k + 1] + wx.w2 * r1[k + 2] + wx.w3 * r1[k + 3];
        const float v2 = wx.w0 * r2[k] + wx.w1 * r2[k + 1] + wx.w2 * r2[k + 2] + wx.w3 * r2[k + 3];
        const float v3 = wx.w0 * r3[k] + wx.w1 * r3[k + 1] + wx.w2 * r3[k + 2] + wx.w3 * r3[k + 3];
        to[k] = wy.w0 * v0 + wy.w1 * v1 + wy.w2 * v2 + wy.w3 * v3;
    }
}

// The same from the image's spline coefficients, where all four samples along each axis lie
// inside the image: each stretch reads four rows, and the weights, cubic in the position, are
// worked out per pixel.
void resampleRowFromSpline(const cv::Mat& coefficients, double slopeX, double rowX, double slopeY, double rowY,
                           cv::Range run, float* out) {
    const float dtx = static_cast<float>(slopeX - 1.0), dty = static_cast<float>(slopeY);
    forEachStretch(slopeX, rowX, slopeY, rowY, run, [&](int first, int length, int i, int j, double fx, double fy) {
        const float* const rows[4] = {coefficients.ptr<float>(j - 1) + i - 1, coefficients.ptr<float>(j) + i - 1,
                                      coefficients.ptr<float>(j + 1) + i - 1, coefficients.ptr<float>(j + 2) + i - 1};
        splineStretch(rows, static_cast<float>(fx), dtx, static_cast<float>(fy), dty, length, out + first);
    });
}

// The finest level is resampled from the spline (the fit's end then does not depend on where
// between pixels the samples fall), the coarser ones bilinearly: samples need `reach` more
// pixels inside the image on either side than bilinear ones.
template <class T>
void resampleAs(const Level& level, const AffineModel& model, TurnedResampled& out) {
    const int rows = level.templ.rows, cols = level.templ.cols;
    const int imageCols = level.image.cols, imageRows = level.image.rows;
    const bool fromSpline = !level.coefficients.empty();
    const int reach = fromSpline ? 1 : 0;
    const auto inside = [&](int x, double rowX, double rowY) {
        const double fx = std::floor(model.a00 * x + rowX), fy = std::floor(model.a10 * x + rowY);
        return fx - reach >= 0 && fx + 1 + reach < imageCols && fy - reach >= 0 && fy + 1 + reach < imageRows;
    };
    out.values.create(rows, cols, CV_32F);
    out.runs.assign(rows, cv::Range(0, 0));
    out.sums = PhotometricSums{level.mean};
    for (int y = kBorderMargin; y < rows - kBorderMargin; ++y) {
        const double rowX = model.a01 * y + model.tx, rowY = model.a11 * y + model.ty;
        double from = kBorderMargin, to = cols - kBorderMargin;
        narrowRun(model.a00, rowX - reach, imageCols - 2 * reach, from, to);
        narrowRun(model.a10, rowY - reach, imageRows - 2 * reach, from, to);
        if (!(from < to)) continue;
        // The bounds are exact but for rounding: the ends are checked as the samples are taken.
        int first = static_cast<int>(from), last = static_cast<int>(to);
        while (first < last && !inside(first, rowX, rowY)) ++first;
        while (last > first && !inside(last - 1, rowX, rowY)) --last;
        if (first >= last) continue;
        float* row = out.values.ptr<float>(y);
        if (fromSpline)
            resampleRowFromSpline(level.coefficients, model.a00, rowX, model.a10, rowY, cv::Range(first, last), row);
        else
            resampleRow<T>(level.image, model.a00, rowX, model.a10, rowY, cv::Range(first, last), row);
        out.runs[y] = cv::Range(first, last);
        out.sums.addRow(level.templ.ptr<T>(y), row, first, last);
    }
}

}  // namespace

void resample(const Level& level, const Model& model, Resampled& out) {
    if (level.image.depth() == CV_16U)
        resampleAs<ushort>(level, model, out);
    else
        resampleAs<float>(level, model, out);
}

void resample(const Level& level, const AffineModel& model, TurnedResampled& out) {
    if (level.image.depth() == CV_16U)
        resampleAs<ushort>(level, model, out);
    else
        resampleAs<float>(level, model, out);
}

void resample(const Level& level, const TurnedModel& model, TurnedResampled& out) {
    resample(level, affineOf(model), out);
}

cv::Range usedLines(const TurnedResampled& resampled) {
    const auto used = [&](const cv::Range& run) { return !run.empty(); };
    const auto firstRow = std::find_if(resampled.runs.begin(), resampled.runs.end(), used);
    const auto lastRow = std::find_if(resampled.runs.rbegin(), resampled.runs.rend(), used);
    return {static_cast<int>(firstRow - resampled.runs.begin()), static_cast<int>(resampled.runs.rend() - lastRow)};
}

}  // namespace stackalign::refinement
