// SPDX-License-Identifier: Apache-2.0
#include "smoothing.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <vector>

namespace stackalign {
namespace {

constexpr int kRadius = 4;
constexpr int kTaps = 2 * kRadius + 1;
constexpr std::array<float, kRadius + 1> kWeights{70, 56, 28, 8, 1};  // from the centre outwards
constexpr double kWeightSum = 256.0;                                   // along one axis
constexpr double kOutputUnit = 256.0;  // the output holds the mean times this

// Index i reflected into [0, size) about the edge pixels; size must exceed kRadius.
int reflected(int i, int size) {
    if (i < 0) return -i;
    if (i >= size) return 2 * (size - 1) - i;
    return i;
}

// Row y filtered along x, unnormalised, into out (cols floats; exact for 8-bit rows).
template <class T>
void filterRow(const cv::Mat& grey, int y, std::vector<float>& padded, float* out) {
    const int cols = grey.cols;
    const T* row = grey.ptr<T>(y);
    for (int x = 0; x < cols; ++x) padded[x + kRadius] = row[x];
    for (int k = 1; k <= kRadius; ++k) {
        padded[kRadius - k] = row[reflected(-k, cols)];
        padded[cols - 1 + kRadius + k] = row[reflected(cols - 1 + k, cols)];
    }
    const float* p = padded.data() + kRadius;
    for (int x = 0; x < cols; ++x)
        out[x] = kWeights[0] * p[x] + kWeights[1] * (p[x - 1] + p[x + 1]) + kWeights[2] * (p[x - 2] + p[x + 2]) +
                 kWeights[3] * (p[x - 3] + p[x + 3]) + (p[x - 4] + p[x + 4]);
}

// Added before a conversion that truncates: the 16-bit outputs (never negative) are rounded to the
// nearest in a loop the compiler vectorises, which cv::saturate_cast's rounding keeps it from.
template <class Out>
constexpr float kRounding = std::is_integral_v<Out> ? 0.5f : 0.0f;

// The sums stay exact in single precision for 8-bit images (at most 256 * 256 * 255, under 2^24);
// scaled to the output's unit they are rounded to the nearest.
template <class T, class Out>
cv::Mat smoothedAs(const cv::Mat& grey) {
    const int rows = grey.rows, cols = grey.cols;
    cv::Mat out(rows, cols, cv::DataType<Out>::type);
    std::vector<float> padded(cols + 2 * kRadius);
    // The filtered rows of the window, by row index modulo kTaps: each source row is filtered once.
    std::vector<float> window(kTaps * static_cast<std::size_t>(cols));
    const auto slot = [&](int y) { return window.data() + static_cast<std::size_t>(y % kTaps) * cols; };
    for (int y = 0; y < std::min(rows, kRadius + 1); ++y) filterRow<T>(grey, y, padded, slot(y));
    const float scale = static_cast<float>(kOutputUnit / (kWeightSum * kWeightSum));
    for (int y = 0; y < rows; ++y) {
        if (y + kRadius < rows && y + kRadius > kRadius) filterRow<T>(grey, y + kRadius, padded, slot(y + kRadius));
        std::array<const float*, kTaps> r;
        for (int k = -kRadius; k <= kRadius; ++k) r[k + kRadius] = slot(reflected(y + k, rows));
        Out* o = out.ptr<Out>(y);
        for (int x = 0; x < cols; ++x) {
            const float sum = kWeights[0] * r[4][x] + kWeights[1] * (r[3][x] + r[5][x]) + kWeights[2] * (r[2][x] + r[6][x]) +
                              kWeights[3] * (r[1][x] + r[7][x]) + (r[0][x] + r[8][x]);
            o[x] = static_cast<Out>(scale * sum + kRounding<Out>);
        }
    }
    return out;
}

}  // namespace

cv::Mat binomialSmoothed(const cv::Mat& grey) {
    CV_Assert(grey.channels() == 1 && (grey.depth() == CV_8U || grey.depth() == CV_32F));
    const int outDepth = grey.depth() == CV_8U ? CV_16U : CV_32F;
    if (grey.rows <= kRadius || grey.cols <= kRadius) {  // too small to reflect: left as it is
        cv::Mat out;
        grey.convertTo(out, outDepth, kOutputUnit);
        return out;
    }
    return grey.depth() == CV_8U ? smoothedAs<uchar, ushort>(grey) : smoothedAs<float, float>(grey);
}

}  // namespace stackalign
