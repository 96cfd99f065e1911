// SPDX-License-Identifier: Apache-2.0
#include "spline_interpolation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace stackalign {
namespace {

// The pole of the cubic B-spline's inverse filter, run forwards and backwards along each axis.
const float kPole = static_cast<float>(std::sqrt(3.0) - 2.0);
// Terms of the forward run's start taken: the pole's power then is below 1e-9, beneath single
// precision.
constexpr int kStartTerms = 16;
// The inverse filter's gain along one axis, (1 - z)(1 - 1/z).
constexpr float kAxisGain = 6.0f;

// Index i of a line of n values mirrored about its end values (n >= 2).
int mirrored(int i, int n) {
    const int period = 2 * (n - 1);
    i %= period;
    return i < n ? i : period - i;
}

// Count rows of n values, in place, side by side: each row's run is a chain of dependent
// steps, and a few chains at once, their last values kept in registers, keep the processor busy.
template <int Count>
void filterRows(float* const* v, int n) {
    float last[Count];
    for (int r = 0; r < Count; ++r) {
        float sum = v[r][0], power = 1.0f;
        for (int k = 1; k < kStartTerms; ++k) {
            power *= kPole;
            sum += power * v[r][mirrored(k, n)];
        }
        v[r][0] = last[r] = sum;
    }
    for (int i = 1; i < n; ++i)
        for (int r = 0; r < Count; ++r) v[r][i] = last[r] = v[r][i] + kPole * last[r];
    for (int r = 0; r < Count; ++r)
        v[r][n - 1] = last[r] = kPole / (kPole * kPole - 1.0f) * (v[r][n - 1] + kPole * v[r][n - 2]);
    for (int i = n - 2; i >= 0; --i)
        for (int r = 0; r < Count; ++r) v[r][i] = last[r] = kPole * (last[r] - v[r][i]);
}

// Every row of the image, four at a time.
void filterRows(cv::Mat& c) {
    constexpr int kTogether = 4;
    int y = 0;
    for (; y + kTogether <= c.rows; y += kTogether) {
        float* const v[kTogether] = {c.ptr<float>(y), c.ptr<float>(y + 1), c.ptr<float>(y + 2), c.ptr<float>(y + 3)};
        filterRows<kTogether>(v, c.cols);
    }
    for (; y < c.rows; ++y) {
        float* const v[1] = {c.ptr<float>(y)};
        filterRows<1>(v, c.cols);
    }
}

// Every column at once, a row at a time, in place: forwards from the sum of the mirrored values
// ahead of the first row, then backwards from the value the mirror gives the last.
void filterColumns(cv::Mat& c) {
    const int n = c.rows, cols = c.cols;
    std::vector<float> start(c.ptr<float>(0), c.ptr<float>(0) + cols);
    float power = 1.0f;
    for (int k = 1; k < kStartTerms; ++k) {
        power *= kPole;
        const float* row = c.ptr<float>(mirrored(k, n));
#pragma omp simd
        for (int x = 0; x < cols; ++x) start[x] += power * row[x];
    }
    std::copy(start.begin(), start.end(), c.ptr<float>(0));
    for (int y = 1; y < n; ++y) {
        float* row = c.ptr<float>(y);
        const float* above = c.ptr<float>(y - 1);
#pragma omp simd
        for (int x = 0; x < cols; ++x) row[x] += kPole * above[x];
    }
    float* last = c.ptr<float>(n - 1);
    const float* beforeLast = c.ptr<float>(n - 2);
    for (int x = 0; x < cols; ++x) last[x] = kPole / (kPole * kPole - 1.0f) * (last[x] + kPole * beforeLast[x]);
    for (int y = n - 2; y >= 0; --y) {
        float* row = c.ptr<float>(y);
        const float* below = c.ptr<float>(y + 1);
#pragma omp simd
        for (int x = 0; x < cols; ++x) row[x] = kPole * (below[x] - row[x]);
    }
}

}  // namespace

cv::Mat splineCoefficients(const cv::Mat& image) {
    CV_Assert(image.channels() == 1);
    cv::Mat c;
    const bool rowsFiltered = image.cols >= 2, columnsFiltered = image.rows >= 2;
    const double gain = (rowsFiltered ? kAxisGain : 1.0) * (columnsFiltered ? kAxisGain : 1.0);
    image.convertTo(c, CV_32F, gain);
    if (columnsFiltered) filterColumns(c);
    if (rowsFiltered) filterRows(c);
    return c;
}

}  // namespace stackalign
