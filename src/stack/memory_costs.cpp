// SPDX-License-Identifier: Apache-2.0
#include "memory_costs.h"

#include "working_images.h"

#include <algorithm>

namespace stackalign {

namespace {

constexpr std::size_t kChannels = 3;
// The working image in colour and in grey, the detector's pyramid and what it finds, in bytes a
// working pixel of an 8-bit frame (measured: 7 to 15 on frames of 1.6 to 24 megapixels).
constexpr double kWorkingBytesPerPixel = 16.0;

std::size_t sampleBytes(SampleDepth depth) { return depth == SampleDepth::Sixteen ? 2 : 1; }

// The working scale frame 0 gets, from its declared size either way round (an EXIF orientation
// turns the decoded frame).
float workingScaleOf(cv::Size first) {
    if (first.empty()) return 1.0f;
    return std::max(workingScaleFor(first), workingScaleFor({first.height, first.width}));
}

double workedPixelsOf(const DecodingCost& cost, cv::Size first) {
    return workedPixels(static_cast<double>(cost.pixels()), workingScaleOf(first));
}

// Decoding the frame and reducing it; what then stays is the frame at its worked size.
double decodingBytes(const DecodingCost& cost, cv::Size first, SampleDepth depth) {
    const double pixelBytes = static_cast<double>(kChannels * sampleBytes(depth));
    const double worked = workedPixelsOf(cost, first);
    const double pixels = static_cast<double>(cost.pixels());
    const double reducing = worked < pixels ? (pixels + worked) * pixelBytes : 0.0;
    return std::max(static_cast<double>(cost.bytes), reducing);
}

double workedFrameBytes(const DecodingCost& cost, cv::Size first, SampleDepth depth) {
    return workedPixelsOf(cost, first) * static_cast<double>(kChannels * sampleBytes(depth));
}

}  // namespace

std::size_t readingBytes(const DecodingCost& cost, cv::Size first, SampleDepth depth) {
    const double scale = workingScaleOf(first);
    const double working = workedPixelsOf(cost, first) * scale * scale * kWorkingBytesPerPixel * sampleBytes(depth);
    return static_cast<std::size_t>(
        std::max(decodingBytes(cost, first, depth), workedFrameBytes(cost, first, depth) + working));
}

std::size_t writingBytes(cv::Size reference, SampleDepth depth) {
    // At 16 bits an 8-bit frame's output is widened to 16 bits beside itself.
    constexpr std::size_t kSixteenBitOutputBytes = kChannels + 2 * kChannels;
    const std::size_t perPixel = depth == SampleDepth::Sixteen ? kSixteenBitOutputBytes : kChannels;
    return static_cast<std::size_t>(reference.area()) * perPixel;
}

std::size_t writingBytes(const DecodingCost& cost, cv::Size reference, SampleDepth depth) {
    const double warping = workedFrameBytes(cost, reference, depth) + static_cast<double>(writingBytes(reference, depth));
    return static_cast<std::size_t>(std::max(decodingBytes(cost, reference, depth), warping));
}

cv::Size declaredSize(const DecodingCost& cost) {
    if (cost.width == 0 || cost.height == 0) return {};
    return {static_cast<int>(cost.width), static_cast<int>(cost.height)};
}

}  // namespace stackalign
