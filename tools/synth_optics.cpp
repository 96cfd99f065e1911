// SPDX-License-Identifier: Apache-2.0
// The optics and the sensor of a synthetic focus stack: a frame's blur grows with each pixel's
// distance in depth from its focal plane, rendered as blends of neighbouring copies of the band
// blurred by fixed steps; then flicker scales it (and a tilt and vignetting, across the frame)
// and every sample gets its own noise.
#include "synth_optics.h"

#include "synth_random.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace synth {
namespace {

constexpr double kMaxLevelStep = 0.75;  // blur difference between neighbouring blended copies

}  // namespace

// With focusJumps the plane comes from a stream of its own for frame k, so it doesn't depend on
// which frames were asked for before. Otherwise the planes are evenly spaced: 5 frames give 0,
// 0.25, 0.5, 0.75 and 1. A single frame takes 0, which avoids dividing by zero.
double focalPlane(const FocusStackSettings& s, int k) {
    if (s.focusJumps) return streamFor(s.seed, Stream::focus, k).uniform();
    return s.frames > 1 ? static_cast<double>(k) / (s.frames - 1) : 0.0;
}

// Frame 0 is the reference and keeps exactly 1; a flicker of 0.05 puts the others between 0.95 and
// 1.05.
double frameGain(const FocusStackSettings& s, int k) {
    if (k == 0 || s.flicker <= 0.0) return 1.0;
    return 1.0 + s.flicker * streamFor(s.seed, Stream::flicker, k).uniform(-1.0, 1.0);
}

FrameBrightness frameBrightness(const FocusStackSettings& s, int k) {
    FrameBrightness b;
    b.gain = static_cast<float>(frameGain(s, k));
    // Tilt has its own stream, so switching flicker on or off leaves the tilts unchanged.
    if (k > 0 && s.tilt > 0.0) b.tilt = s.tilt * streamFor(s.seed, Stream::tilt, k).uniform(-1.0, 1.0);
    // Grows linearly from none in frame 0 to the full setting in the last: 0.2 over 5 frames gives
    // 0, 0.05, 0.1, 0.15, 0.2.
    if (s.frames > 1) b.vignetting = s.vignetting * k / (s.frames - 1);
    return b;
}

double brightnessAcross(const FrameBrightness& b, cv::Size size, int col, int row) {
    const double cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
    // Runs from -0.5 in the top row to 0.5 in the bottom one, so a tilt of 0.1 gives factors from
    // 0.95 to 1.05 and leaves the middle alone.
    const double down = size.height > 1 ? row / (size.height - 1.0) - 0.5 : 0.0;
    double factor = 1.0 + b.tilt * down;
    if (b.vignetting > 0.0) {
        // cos^4 of the angle off the axis, 1 / (1 + a r^2)^2 with r = 1 at the corners, where it
        // comes to 1 - vignetting.
        const double a = 1.0 / std::sqrt(1.0 - b.vignetting) - 1.0;
        // Squared distance from the centre relative to a corner's. With vignetting 0.19, a is 1 /
        // 0.9 - 1 = 0.111, and a corner's factor is 1 / 1.111^2 = 0.81. Vignetting must stay below
        // 1 for a to be finite.
        const double r2 = ((col - cx) * (col - cx) + (row - cy) * (row - cy)) / (cx * cx + cy * cy);
        factor /= (1.0 + a * r2) * (1.0 + a * r2);
    }
    return factor;
}

// Three sigmas of the widest blur plus a pixel: maxBlurSigma 4 gives 13. One slipped frame widens
// the padding of every frame, and blurBand recomputes this value to find the interior, so padded
// must have been rendered with the same settings.
int defocusPadding(const FocusStackSettings& s) {
    const int defocus = s.defocus ? static_cast<int>(std::ceil(3.0 * s.maxBlurSigma)) + 1 : 0;
    return s.slippedFrames.empty() ? defocus : defocus + slipPadding(s);
}

int slipPadding(const FocusStackSettings& s) { return static_cast<int>(std::ceil(3.0 * s.slipBlur)) + 1; }

// Computes brightness * (contrast * (v - 128) + 128): contrast 0.5 alone takes 200 to 164 and
// keeps 128. The pivot is in 8-bit levels, so renderScene calls this before applyGradient may
// widen the image to 16 bits.
void applyContrast(const FocusStackSettings& s, cv::Mat& image) {
    if (s.contrast != 1.0 || s.brightness != 1.0)
        image.convertTo(image, -1, s.brightness * s.contrast, s.brightness * 128.0 * (1.0 - s.contrast));
}

BlurredBand blurBand(const FrameJob& job, Workspace& work, const cv::Mat& padded, cv::Point origin,
                     cv::Size size) {
    const FocusStackSettings& s = job.settings;
    const int pad = defocusPadding(s);
    const cv::Rect interior(pad, pad, size.width, size.height);
    BlurredBand band;
    if (!s.defocus || s.maxBlurSigma <= 0.0) {
        // Shares padded's pixels rather than copying them, so padded must stay unchanged until the
        // band is composed. With position empty and lowest equal to highest, composeSamples does
        // no blending.
        band.levels.push_back(padded(interior));
        return band;
    }
    // Rounding up keeps the step within kMaxLevelStep and makes the last level exactly
    // maxBlurSigma: 4 gives 6 steps of 0.667.
    const int steps = static_cast<int>(std::ceil(s.maxBlurSigma / kMaxLevelStep));
    const double levelStep = s.maxBlurSigma / steps;
    // Holds depth first and is turned into blur levels in place below.
    band.position = bufferView(work.position, size, CV_32F);
    sampleDepth(job.scene, job.truth, origin, band.position);
    if (hasNearLayer(s)) {  // where the near layer covers the band, its depth
        const cv::Mat nearDepth = bufferView(work.nearDepth, padded.size(), CV_32F)(interior);
        const cv::Mat cover = bufferView(work.nearCover, padded.size(), CV_32F)(interior);
        for (int row = 0; row < size.height; ++row) {
            float* depth = band.position.ptr<float>(row);
            const float* near = nearDepth.ptr<float>(row);
            const float* weight = cover.ptr<float>(row);
            for (int col = 0; col < size.width; ++col) depth[col] += weight[col] * (near[col] - depth[col]);
        }
    }
    // Depth 0.7 against a focal plane at 0.2 with 6 steps gives level 3, half of maxBlurSigma.
    cv::absdiff(band.position, focalPlane(s, job.index), band.position);
    band.position *= steps;  // blur sigma / level step
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(band.position, &low, &high);
    // Levels 1.4 to 3.2 need copies 1 to 4, the neighbours on both sides. Copies outside this
    // range stay empty and must not be read.
    band.lowest = std::clamp(static_cast<int>(low), 0, steps);
    band.highest = std::clamp(static_cast<int>(high) + 1, band.lowest, steps);
    band.levels.resize(steps + 1);
    work.levels.resize(steps + 1);
    // Starts at 1 because level 0 is the unblurred band, taken from padded afterwards. Each copy
    // is blurred from padded itself, not from the copy before, so its sigma is exactly level *
    // levelStep.
    for (int level = std::max(band.lowest, 1); level <= band.highest; ++level) {
        cv::Mat blurred = bufferView(work.levels[level], padded.size(), padded.type());
        cv::GaussianBlur(padded, blurred, cv::Size(), level * levelStep, 0.0,
                         cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
        band.levels[level] = blurred(interior);
    }
    if (band.lowest == 0) band.levels[0] = padded(interior);
    return band;
}

namespace {

template <typename Sample>
void composeSamples(const FrameJob& job, const BlurredBand& band, int row, int frameRow, Sample* out) {
    constexpr float kLevelsPerGreyLevel = sizeof(Sample) == 2 ? 257.0f : 1.0f;
    const int channels = band.levels[band.lowest].channels();
    const int cols = band.levels[band.lowest].cols;
    const float* position = band.position.empty() ? nullptr : band.position.ptr<float>(row);
    const float noise = static_cast<float>(job.settings.noiseSigma) * kLevelsPerGreyLevel;
    // Keyed by the row in the frame, not in the band, so the noise is the same however the frame
    // is divided into bands.
    SplitMix64 rng = streamFor(job.settings.seed, Stream::noise, job.index, frameRow);
    const FrameBrightness& brightness = job.brightness;
    const cv::Size frameSize(job.settings.width, job.settings.height);
    for (int col = 0; col < cols; ++col) {
        const float across = brightness.variesAcross()
                                 ? static_cast<float>(brightnessAcross(brightness, frameSize, col, frameRow))
                                 : 1.0f;
        int level = band.lowest;
        float weight = 0.0f;
        if (position && band.highest > band.lowest) {
            // Stopping at highest - 1 keeps level + 1 valid: position 3 with highest 3 becomes
            // level 2 with weight 1, and position 2.25 blends a quarter of copy 3 into copy 2.
            level = std::clamp(static_cast<int>(position[col]), band.lowest, band.highest - 1);
            weight = std::clamp(position[col] - level, 0.0f, 1.0f);
        }
        const Sample* a = band.levels[level].ptr<Sample>(row) + col * channels;
        const Sample* b = weight > 0.0f ? band.levels[level + 1].ptr<Sample>(row) + col * channels : a;
        for (int c = 0; c < channels; ++c, ++out) {
            float value = a[c] + weight * (b[c] - a[c]);
            // Brightness comes before the noise, so flicker and vignetting don't scale the noise.
            // The value stays in float until the one rounding and clipping at the end.
            if (brightness.gain != 1.0f) value *= brightness.gain;
            if (brightness.variesAcross()) value *= across;
            if (noise > 0.0f) value += noise * noiseSample(rng);
            *out = cv::saturate_cast<Sample>(value);
        }
    }
}

}  // namespace

void composeRow(const FrameJob& job, const BlurredBand& band, int row, int frameRow, uchar* out) {
    // Asks the lowest level for its type because copies below it may be empty. For 16-bit bands
    // out must be aligned for ushort.
    if (band.levels[band.lowest].depth() == CV_16U)
        composeSamples(job, band, row, frameRow, reinterpret_cast<ushort*>(out));
    else
        composeSamples(job, band, row, frameRow, out);
}

}  // namespace synth
