// SPDX-License-Identifier: Apache-2.0
#include "gain_field.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace stackalign {

namespace {

// The gain along a row is P0 + Y P1 + Y^2 P2, with P0 = c0 + c1 X + c3 X^2, P1 = c2 + c4 X and
// P2 = c5 per sample of the row (X of its column, c of its channel): made once per image, so
// that each sample costs two multiply-adds and its own product.
struct RowTerms {
    std::vector<float> constant, linear, quadratic;
};

RowTerms rowTerms(const GainField& field, int columns, int channels, int firstColumn) {
    RowTerms terms;
    const std::size_t samples = static_cast<std::size_t>(columns) * channels;
    terms.constant.resize(samples);
    terms.linear.resize(samples);
    terms.quadratic.resize(samples);
    for (int x = 0; x < columns; ++x) {
        const double X = gainFieldPosition(field.frame, {static_cast<double>(x + firstColumn), 0.0}).x;
        for (int c = 0; c < channels; ++c) {
            const GainCoefficients& k = field.channels[c];
            const std::size_t i = static_cast<std::size_t>(x) * channels + c;
            terms.constant[i] = static_cast<float>(k[0] + k[1] * X + k[3] * X * X);
            terms.linear[i] = static_cast<float>(k[2] + k[4] * X);
            terms.quadratic[i] = static_cast<float>(k[5]);
        }
    }
    return terms;
}

// Each sample times its gain, plus a half, clamped to the levels and cut to a whole level: the
// nearest level, saturated (a plain loop the compiler turns into vector instructions). Made
// again for processors with wider vector registers (AVX2), where it takes half the time; the
// results are the same on any processor.
template <typename Sample>
[[gnu::always_inline]] inline void applyToRow(Sample* row, const RowTerms& terms, float Y) {
    constexpr float kHighest = std::numeric_limits<Sample>::max();
    const float Y2 = Y * Y;
    const float* p0 = terms.constant.data();
    const float* p1 = terms.linear.data();
    const float* p2 = terms.quadratic.data();
    const std::size_t samples = terms.constant.size();
    for (std::size_t i = 0; i < samples; ++i) {
        const float gain = p0[i] + Y * p1[i] + Y2 * p2[i];
        const float value = std::min(std::max(static_cast<float>(row[i]) * gain + 0.5f, 0.0f), kHighest);
        row[i] = static_cast<Sample>(value);
    }
}

__attribute__((target_clones("avx2", "default"))) void applyToRow(uchar* row, const RowTerms& terms, float Y) {
    applyToRow<uchar>(row, terms, Y);
}

__attribute__((target_clones("avx2", "default"))) void applyToRow(ushort* row, const RowTerms& terms, float Y) {
    applyToRow<ushort>(row, terms, Y);
}

template <typename Sample>
void applyToImage(cv::Mat& image, const GainField& field, cv::Point origin) {
    const RowTerms terms = rowTerms(field, image.cols, image.channels(), origin.x);
    for (int y = 0; y < image.rows; ++y) {
        const float Y = static_cast<float>(gainFieldPosition(field.frame, {0.0, static_cast<double>(y + origin.y)}).y);
        applyToRow(image.ptr<Sample>(y), terms, Y);
    }
}

}  // namespace

GainField identityGainField(cv::Size frame, int channels) {
    GainCoefficients unchanged;
    unchanged[0] = 1.0;
    return {frame, std::vector<GainCoefficients>(channels, unchanged)};
}

cv::Point2d gainFieldPosition(cv::Size frame, cv::Point2d pixel) {
    const double centreX = (frame.width - 1) / 2.0, centreY = (frame.height - 1) / 2.0;
    const double halfDiagonal = std::hypot(centreX, centreY);
    const double unit = halfDiagonal > 0.0 ? halfDiagonal : 1.0;
    return {(pixel.x - centreX) / unit, (pixel.y - centreY) / unit};
}

GainCoefficients gainTerms(cv::Point2d p) { return {1.0, p.x, p.y, p.x * p.x, p.x * p.y, p.y * p.y}; }

double gainAt(const GainField& field, int channel, cv::Point2d pixel) {
    return field.channels.at(channel).dot(gainTerms(gainFieldPosition(field.frame, pixel)));
}

void applyGainField(cv::Mat& image, const GainField& field, cv::Point origin) {
    if (image.channels() != static_cast<int>(field.channels.size()))
        throw std::invalid_argument("a gain field for " + std::to_string(field.channels.size()) +
                                    " channels applied to an image of " + std::to_string(image.channels()));
    if (image.depth() == CV_8U) applyToImage<uchar>(image, field, origin);
    else if (image.depth() == CV_16U) applyToImage<ushort>(image, field, origin);
    else throw std::invalid_argument("a gain field applied to samples of neither 8 nor 16 bits");
}

}  // namespace stackalign
