// SPDX-License-Identifier: Apache-2.0
#include "smoothing.h"

#include <algorithm>
#include <array>
#include <vector>

namespace stackalign {
namespace {

constexpr int kRadius = 2;
constexpr double kWeightSum = 256.0;  // (1 + 4 + 6 + 4 + 1) squared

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
    const float* p = padded.data();
    for (int x = 0; x < cols; ++x) out[x] = p[x] + p[x + 4] + 4.0f * (p[x + 1] + p[x + 3]) + 6.0f * p[x + 2];
}

// The sums stay exact in single precision for 8-bit images (at most 256 * 255, under 2^24) and
// convert to 16 bits without rounding.
template <class T, class Out>
cv::Mat smoothedAs(const cv::Mat& grey) {
    const int rows = grey.rows, cols = grey.cols;
    cv::Mat out(rows, cols, cv::DataType<Out>::type);
    std::vector<float> padded(cols + 2 * kRadius);
    // The filtered rows of the window, by row index modulo 5: each source row is filtered once.
    std::vector<float> window(5 * static_cast<std::size_t>(cols));
    const auto slot = [&](int y) { return window.data() + static_cast<std::size_t>(y % 5) * cols; };
    for (int y = 0; y < std::min(rows, kRadius + 1); ++y) filterRow<T>(grey, y, padded, slot(y));
    for (int y = 0; y < rows; ++y) {
        if (y + kRadius < rows && y + kRadius > kRadius) filterRow<T>(grey, y + kRadius, padded, slot(y + kRadius));
        std::array<const float*, 5> r;
        for (int k = -kRadius; k <= kRadius; ++k) r[k + kRadius] = slot(reflected(y + k, rows));
        Out* o = out.ptr<Out>(y);
        for (int x = 0; x < cols; ++x)
            o[x] = static_cast<Out>(r[0][x] + r[4][x] + 4.0f * (r[1][x] + r[3][x]) + 6.0f * r[2][x]);
    }
    return out;
}

}  // namespace

cv::Mat binomialSmoothed(const cv::Mat& grey) {
    CV_Assert(grey.channels() == 1 && (grey.depth() == CV_8U || grey.depth() == CV_32F));
    const int outDepth = grey.depth() == CV_8U ? CV_16U : CV_32F;
    if (grey.rows <= kRadius || grey.cols <= kRadius) {  // too small to reflect: left as it is
        cv::Mat out;
        grey.convertTo(out, outDepth, kWeightSum);
        return out;
    }
    return grey.depth() == CV_8U ? smoothedAs<uchar, ushort>(grey) : smoothedAs<float, float>(grey);
}

}  // namespace stackalign
