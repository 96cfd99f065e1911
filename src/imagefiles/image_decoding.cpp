// SPDX-License-Identifier: Apache-2.0
#include "image_decoding.h"

#include <opencv2/imgcodecs.hpp>

namespace stackalign {

// Reads image files through cv::imread and brings their samples to the depth the caller works at.
// The plain path leaves the conversion to 8 bits to imread; the other two ask for the stored
// depth, clamp floating-point samples and scale them to the integer range themselves. An empty
// matrix from imread is passed on, so a failed read shows as an empty result.
cv::Mat loadImage(const std::string& name) {
    return cv::imread(cv::String(name), cv::IMREAD_COLOR);
}

namespace {

template <typename Sample>
void clampRows(cv::Mat& samples) {
    const std::size_t perRow = static_cast<std::size_t>(samples.cols) * samples.channels();
    for (int y = 0; y < samples.rows; ++y) {
        Sample* row = samples.ptr<Sample>(y);
        for (std::size_t i = 0; i < perRow; ++i) {
            const Sample v = row[i];
            row[i] = v >= 0 ? (v <= 1 ? v : Sample(1)) : Sample(0);  // NaN fails v >= 0
        }
    }
}

bool isFloating(const cv::Mat& samples) {
    return samples.depth() == CV_16F || samples.depth() == CV_32F || samples.depth() == CV_64F;
}

// Decoded floating-point samples clamped as intensities, half ones widened (exactly) first.
cv::Mat clampedFloats(cv::Mat samples) {
    if (samples.depth() == CV_16F) samples.convertTo(samples, CV_32F);
    // The Mat taken by value shares its pixels with the caller's, so 32- and 64-bit samples are
    // clamped there too. Half ones must be widened before this call, which would leave them
    // untouched.
    clampIntensities(samples);
    return samples;
}

}  // namespace

void clampIntensities(cv::Mat& samples) {
    if (samples.depth() == CV_32F) clampRows<float>(samples);
    if (samples.depth() == CV_64F) clampRows<double>(samples);
}

cv::Mat loadFloatImage(const std::string& name) {
    constexpr double kFullScale = 255.0;
    const cv::Mat samples = cv::imread(cv::String(name), cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    if (samples.empty() || samples.depth() == CV_8U) return samples;
    cv::Mat image;
    const bool floating = isFloating(samples);
    (floating ? clampedFloats(samples) : samples).convertTo(image, CV_8U, floating ? kFullScale : 1.0);
    return image;
}

cv::Mat loadDeepImage(const std::string& name) {
    constexpr double kDeepFullScale = 65535.0;
    const cv::Mat samples = cv::imread(cv::String(name), cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    if (samples.empty() || samples.depth() == CV_8U || samples.depth() == CV_16U) return samples;
    // The integer types left over are decoded a second time, so that imread brings them to 8 bits.
    if (!isFloating(samples)) return loadImage(name);
    cv::Mat image;
    clampedFloats(samples).convertTo(image, CV_16U, kDeepFullScale);
    return image;
}

cv::Mat eightBitSamples(const cv::Mat& image) {
    constexpr double kSixteenToEight = 1.0 / 257.0;
    // The result shares its pixels with the argument here, while the 16-bit path returns new
    // storage.
    if (image.depth() == CV_8U) return image;
    cv::Mat eight;
    // convertTo rounds to the nearest: 1000 / 257 is about 3.89 and becomes 4.
    image.convertTo(eight, CV_8U, kSixteenToEight);
    return eight;
}

}  // namespace stackalign
