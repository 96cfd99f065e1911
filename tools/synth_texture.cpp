// SPDX-License-Identifier: Apache-2.0
// The texture of the synthetic scene: shapes drawn largest first with anti-aliased edges at
// sub-pixel positions, then band-limited noise of every octave added a strip at a time.
#include "synth_texture.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace synth {
namespace {

// ---------------------------------------------------------------------------- shapes
// Discs, rotated rectangles, triangles and thick lines, opaque, drawn from the largest
// size octave to the smallest so that small shapes land on large ones.
constexpr double kMinShapeSize = 6.0;   // frame pixels
constexpr double kShapeCoverage = 0.3;  // share of the area covered by each size octave
constexpr int kShiftBits = 4;           // sub-pixel bits of drawing coordinates

constexpr double kFixedUnit = 1 << kShiftBits;

int fixedLength(double length) { return static_cast<int>(std::lround(length * kFixedUnit)); }
cv::Point fixedPoint(cv::Point2d p) { return {fixedLength(p.x), fixedLength(p.y)}; }

cv::Scalar randomColour(SplitMix64& rng, int channels) {
    cv::Scalar colour;
    for (int c = 0; c < channels; ++c) colour[c] = rng.uniform(15.0, 240.0);
    return colour;
}

void fillPolygon(cv::Mat& canvas, const std::vector<cv::Point2d>& corners, const cv::Scalar& colour) {
    std::vector<cv::Point> fixed;
    for (const cv::Point2d& corner : corners) fixed.push_back(fixedPoint(corner));
    cv::fillConvexPoly(canvas, fixed, colour, cv::LINE_AA, kShiftBits);
}

void drawShape(cv::Mat& canvas, SplitMix64& rng, double size) {
    cv::Point2d centre;
    centre.x = rng.uniform(0.0, canvas.cols);
    centre.y = rng.uniform(0.0, canvas.rows);
    const cv::Scalar colour = randomColour(rng, canvas.channels());
    const cv::Vec2d along = randomDirection(rng);
    const cv::Point2d u(along[0] * size / 2, along[1] * size / 2);
    const cv::Point2d v(-u.y, u.x);
    switch (rng.next() % 4) {
    case 0:
        cv::circle(canvas, fixedPoint(centre), fixedLength(size / 2), colour,
                   cv::FILLED, cv::LINE_AA, kShiftBits);
        break;
    case 1: {
        const double aspect = rng.uniform(0.3, 1.0);
        fillPolygon(canvas, {centre + u + aspect * v, centre - u + aspect * v,
                             centre - u - aspect * v, centre + u - aspect * v}, colour);
        break;
    }
    case 2: {
        const double side = rng.uniform(-1.0, 1.0);
        fillPolygon(canvas, {centre + u, centre - u + v, centre - u + side * v}, colour);
        break;
    }
    default:
        cv::line(canvas, fixedPoint(centre - 1.5 * u), fixedPoint(centre + 1.5 * u), colour,
                 std::max(1, static_cast<int>(size / 5)), cv::LINE_AA, kShiftBits);
    }
}

// ---------------------------------------------------------------------------- noise
// Zero-mean noise at every octave from single pixels to a few cells per image. The octaves
// down to two pixels are summed coarse to fine by pyramid upsampling at half resolution; the
// last upsampling and the pixel-sized noise are added to the canvas a strip at a time, so
// that no full-resolution float image is held.
constexpr double kCoarseTextureDeviation = 28.0;  // grey levels
constexpr float kFineTextureAmplitude = 20.0f;    // grey levels, uniform, before band-limiting
constexpr int kCoarsestTextureSide = 8;
constexpr int kTextureStripRows = 64;             // half-resolution rows per strip

void addUniformNoise(cv::Mat& image, SplitMix64& rng) {
    for (int row = 0; row < image.rows; ++row) {
        float* p = image.ptr<float>(row);
        for (int col = 0; col < image.cols; ++col) p[col] += static_cast<float>(rng.uniform(-1.0, 1.0));
    }
}

cv::Mat coarseTexture(cv::Size size, SplitMix64& rng) {
    std::vector<cv::Size> sizes{size};
    while (std::min(sizes.back().width, sizes.back().height) > kCoarsestTextureSide)
        sizes.emplace_back((sizes.back().width + 1) / 2, (sizes.back().height + 1) / 2);
    cv::Mat texture = cv::Mat::zeros(sizes.back(), CV_32F);
    addUniformNoise(texture, rng);
    for (auto next = sizes.rbegin() + 1; next != sizes.rend(); ++next) {
        cv::Mat finer;
        cv::pyrUp(texture, finer, *next);
        addUniformNoise(finer, rng);
        texture = finer;
    }
    cv::Scalar mean, deviation;
    cv::meanStdDev(texture, mean, deviation);
    const double gain = kCoarseTextureDeviation / deviation[0];
    texture.convertTo(texture, CV_32F, gain, -mean[0] * gain);
    return texture;
}

void addTextureRow(uchar* pixels, const float* coarse, int cols, int channels, SplitMix64& rng) {
    for (int col = 0; col < cols; ++col) {
        const float fine = kFineTextureAmplitude * static_cast<float>(rng.uniform(-1.0, 1.0));
        const float value = coarse[col] + fine;
        for (int c = 0; c < channels; ++c, ++pixels) *pixels = cv::saturate_cast<uchar>(*pixels + value);
    }
}

}  // namespace

void drawShapes(cv::Mat& canvas, SplitMix64 rng, double largest) {
    std::vector<double> octaves;
    for (double low = kMinShapeSize; low < largest; low *= 2) octaves.push_back(low);
    const double area = static_cast<double>(canvas.total());
    for (auto low = octaves.rbegin(); low != octaves.rend(); ++low) {
        const long count = std::lround(kShapeCoverage * area / (2.0 * *low * *low));
        for (long i = 0; i < count; ++i) drawShape(canvas, rng, *low * rng.uniform(1.0, 2.0));
    }
}

void addTexture(cv::Mat& canvas, SplitMix64 rng) {
    const cv::Mat coarse = coarseTexture({(canvas.cols + 1) / 2, (canvas.rows + 1) / 2}, rng);
    cv::Mat upsampled;
    for (int first = 0; first < coarse.rows; first += kTextureStripRows) {
        const int last = std::min(first + kTextureStripRows, coarse.rows);
        // One more row on each side, so that the strip's own rows upsample as in the whole.
        const int readFirst = std::max(first - 1, 0);
        const int readLast = std::min(last + 1, coarse.rows);
        cv::pyrUp(coarse.rowRange(readFirst, readLast), upsampled,
                  {canvas.cols, 2 * (readLast - readFirst)});
        for (int row = 2 * first; row < std::min(2 * last, canvas.rows); ++row)
            addTextureRow(canvas.ptr(row), upsampled.ptr<float>(row - 2 * readFirst), canvas.cols,
                          canvas.channels(), rng);
    }
}

}  // namespace synth
