// SPDX-License-Identifier: Apache-2.0
#include "image_decoding.h"

#include <opencv2/imgcodecs.hpp>

namespace stackalign {

cv::Mat loadImage(const std::string& name) {
    return cv::imread(cv::String(name), cv::IMREAD_COLOR);
}

cv::Mat loadFloatImage(const std::string& name) {
    constexpr double kFullScale = 255.0;
    const cv::Mat samples = cv::imread(cv::String(name), cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    if (samples.empty() || samples.depth() == CV_8U) return samples;
    cv::Mat image;
    const bool floating = samples.depth() == CV_16F || samples.depth() == CV_32F || samples.depth() == CV_64F;
    samples.convertTo(image, CV_8U, floating ? kFullScale : 1.0);
    return image;
}

cv::Mat loadDeepImage(const std::string& name) {
    constexpr double kDeepFullScale = 65535.0;
    const cv::Mat samples = cv::imread(cv::String(name), cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    if (samples.empty() || samples.depth() == CV_8U || samples.depth() == CV_16U) return samples;
    if (samples.depth() != CV_16F && samples.depth() != CV_32F && samples.depth() != CV_64F) return loadImage(name);
    cv::Mat image;
    samples.convertTo(image, CV_16U, kDeepFullScale);
    return image;
}

cv::Mat eightBitSamples(const cv::Mat& image) {
    constexpr double kSixteenToEight = 1.0 / 257.0;
    if (image.depth() == CV_8U) return image;
    cv::Mat eight;
    image.convertTo(eight, CV_8U, kSixteenToEight);
    return eight;
}

}  // namespace stackalign
