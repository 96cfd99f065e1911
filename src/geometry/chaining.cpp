// SPDX-License-Identifier: Apache-2.0
// Chaining pair transforms onto image 0 and resampling an image onto image 0's frame.
// Each pair transform maps working image i onto working image i-1; composing it with the
// map of image i-1 onto image 0 gives the map of image i onto image 0 in full-image pixels.
#include "chaining.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace stackalign {

Transform identityTransform() {
    Transform identity = cv::Mat::zeros(2, 3, CV_32F);
    identity.at<float>(0, 0) = 1.0f;
    identity.at<float>(1, 1) = 1.0f;
    return identity;
}

namespace {

// The library's warp addresses source and output pixels with 16-bit coordinates; images with a
// side this long or longer are warped in tiles, each from the part of the source it reads.
constexpr int kLargestWarpSide = 32000;
constexpr int kWarpTileSide = 4096;
constexpr int kInterpolationMargin = 2;  // source pixels read around a position, with rounding

// The source indices [first, last] along one axis that positions from low to high read, the
// reflection at the borders included: a span that runs past one border keeps that border, so
// that the reflection about it reads the same pixels.
std::pair<int, int> sourceSpan(double low, double high, int size) {
    const int first = static_cast<int>(std::floor(low)) - kInterpolationMargin;
    const int last = static_cast<int>(std::ceil(high)) + kInterpolationMargin;
    const int end = size - 1;
    if (first >= 0 && last <= end) return {first, last};
    if (first < 0 && last <= end) return {0, std::min(end, std::max(last, -first))};
    if (first >= 0 && last > end) return {std::max(0, std::min(first, 2 * end - last)), end};
    return {0, end};
}

cv::Rect sourceAreaOf(const cv::Rect& tile, const cv::Matx23d& back, cv::Size sourceSize) {
    double left = HUGE_VAL, right = -HUGE_VAL, top = HUGE_VAL, bottom = -HUGE_VAL;
    for (const int x : {tile.x, tile.x + tile.width - 1})
        for (const int y : {tile.y, tile.y + tile.height - 1}) {
            const cv::Vec2d p = back * cv::Vec3d(x, y, 1.0);
            left = std::min(left, p[0]);
            right = std::max(right, p[0]);
            top = std::min(top, p[1]);
            bottom = std::max(bottom, p[1]);
        }
    const auto [x0, x1] = sourceSpan(left, right, sourceSize.width);
    const auto [y0, y1] = sourceSpan(top, bottom, sourceSize.height);
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

}  // namespace

cv::Mat pairTransform(double s, double tx, double ty) {
    cv::Mat pair = cv::Mat::zeros(2, 3, CV_32F);
    pair.at<float>(0, 0) = pair.at<float>(1, 1) = static_cast<float>(s);
    pair.at<float>(0, 2) = static_cast<float>(tx);
    pair.at<float>(1, 2) = static_cast<float>(ty);
    return pair;
}

cv::Matx23d resizedPair(double s, double tx, double ty, double factor) {
    const double shift = 0.5 * (s - 1.0) * (1.0 - factor);
    return {s, 0.0, factor * tx + shift, 0.0, s, factor * ty + shift};
}

double cornerDistance(const cv::Mat& a, const cv::Mat& b, cv::Size size) {
    const double ds = static_cast<double>(a.at<float>(0, 0)) - b.at<float>(0, 0);
    const double dtx = static_cast<double>(a.at<float>(0, 2)) - b.at<float>(0, 2);
    const double dty = static_cast<double>(a.at<float>(1, 2)) - b.at<float>(1, 2);
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0}) largest = std::max(largest, std::hypot(ds * x + dtx, ds * y + dty));
    return largest;
}

// previous ∘ pair: x -> a'(s x + t / scale) + u', so the scales multiply and the pair's
// shift, brought to full-image pixels, is scaled by a' before the previous shift is added.
Transform composeTransform(const cv::Mat& pair, const Transform& previous, float workingScale) {
    const float s = pair.at<float>(0, 0);
    const float tx = pair.at<float>(0, 2) / workingScale;
    const float ty = pair.at<float>(1, 2) / workingScale;
    const float a = previous.at<float>(0, 0);
    const float u = previous.at<float>(0, 2);
    const float v = previous.at<float>(1, 2);

    Transform result = cv::Mat::zeros(2, 3, CV_32F);
    result.at<float>(0, 0) = a * s;
    result.at<float>(1, 1) = a * s;
    result.at<float>(0, 2) = a * tx + u;
    result.at<float>(1, 2) = a * ty + v;
    return result;
}

cv::Mat alignPixelCentres(const cv::Mat& pair, float workingScale) {
    cv::Mat aligned = pair.clone();
    const float s = pair.at<float>(0, 0);
    const float correction = (s - 1.0f) * (0.5f * workingScale - 0.5f);
    aligned.at<float>(0, 2) += correction;
    aligned.at<float>(1, 2) += correction;
    return aligned;
}

cv::Mat warpToReference(const cv::Mat& image, const Transform& transform, cv::Size referenceSize) {
    cv::Mat aligned;
    warpToReference(image, transform, referenceSize, aligned);
    return aligned;
}

void warpToReference(const cv::Mat& image, const Transform& transform, cv::Size referenceSize, cv::Mat& aligned) {
    if (std::max({image.cols, image.rows, referenceSize.width, referenceSize.height}) < kLargestWarpSide)
        cv::warpAffine(image, aligned, transform, referenceSize, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, cv::Scalar());
    else
        warpInTiles(image, transform, referenceSize, aligned, kWarpTileSide);
}

void warpInTiles(const cv::Mat& image, const Transform& transform, cv::Size referenceSize, cv::Mat& aligned,
                 int tileSide) {
    const cv::Matx23d forward(transform);
    cv::Matx23d back;
    cv::invertAffineTransform(forward, back);
    aligned.create(referenceSize, image.type());
    for (int y = 0; y < referenceSize.height; y += tileSide) {
        for (int x = 0; x < referenceSize.width; x += tileSide) {
            const cv::Rect tile(x, y, std::min(tileSide, referenceSize.width - x), std::min(tileSide, referenceSize.height - y));
            const cv::Rect source = sourceAreaOf(tile, back, image.size());
            if (std::max(source.width, source.height) >= kLargestWarpSide)
                throw std::runtime_error("an image of this size cannot be warped at this scale");
            // Tile pixel = forward(source pixel + source origin) - tile origin.
            const cv::Matx23d local(forward(0, 0), forward(0, 1),
                                    forward(0, 2) + forward(0, 0) * source.x + forward(0, 1) * source.y - tile.x,
                                    forward(1, 0), forward(1, 1),
                                    forward(1, 2) + forward(1, 0) * source.x + forward(1, 1) * source.y - tile.y);
            cv::Mat out = aligned(tile);
            cv::warpAffine(image(source), out, local, tile.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101, cv::Scalar());
        }
    }
}

}  // namespace stackalign
