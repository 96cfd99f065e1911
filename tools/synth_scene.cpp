// SPDX-License-Identifier: Apache-2.0
// The scene of a synthetic focus stack: shapes and texture on mid grey, smoothed against
// aliasing, at the stack's contrast; the depth map, a tilted plane with a few broad bumps and
// dips, whose near part may form a layer of its own; the margin the frames' motion and blur need.
#include "synth_scene.h"

#include "synth_motion.h"
#include "synth_optics.h"
#include "synth_random.h"
#include "synth_texture.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace synth {
namespace {

constexpr int kInterpolationReach = 2;  // source pixels the cubic kernel reads past a point
// Light smoothing of the finished scene, so that resampling it does not alias.
constexpr double kBandLimitSigma = 0.6;

// Half the depth range over which the near layer's cover falls from all to none: a few pixels
// of a frame of 1000 or so, wide enough against aliasing on small ones.
constexpr float kLayerEdge = 0.004f;

// How far the scene must extend past frame 0 so that no frame, with its padding, reads
// outside it (nor its near layer).
int sceneMargin(const FocusStackSettings& s, const std::vector<FrameTruth>& truths) {
    const double pad = defocusPadding(s);
    double overhang = 0.0;
    const auto reach = [&](const FrameTruth& t) {
        const cv::Matx23d m = frameToFrameZero(t);
        for (double x : {-pad, s.width - 1 + pad})
            for (double y : {-pad, s.height - 1 + pad}) {
                const cv::Vec2d q = m * cv::Vec3d(x, y, 1.0);
                overhang = std::max({overhang, -q[0], q[0] - (s.width - 1), -q[1], q[1] - (s.height - 1)});
            }
    };
    for (std::size_t k = 0; k < truths.size(); ++k) {
        reach(truths[k]);
        if (hasNearLayer(s)) reach(nearLayerTruth(s, truths[k], static_cast<int>(k)));
    }
    const int margin = static_cast<int>(std::ceil(overhang)) + kInterpolationReach + 1;
    if (margin > std::max(s.width, s.height))
        throw std::invalid_argument("magnification or jitter too large for the frame size");
    return margin;
}

// Depth: a tilted plane plus a few broad bumps and dips, stretched to [0, 1] over frame 0.
struct DepthBump {
    cv::Point2d centre;
    double radius;
    double height;
};

std::vector<DepthBump> randomBumps(const FocusStackSettings& s, SplitMix64& rng) {
    const double side = std::min(s.width, s.height);
    std::vector<DepthBump> bumps(3);
    for (DepthBump& bump : bumps) {
        bump.centre.x = rng.uniform(0.0, s.width);
        bump.centre.y = rng.uniform(0.0, s.height);
        bump.radius = rng.uniform(0.15, 0.35) * side;
        bump.height = rng.uniform(0.3, 0.7) * (rng.next() % 2 ? 1.0 : -1.0);
    }
    return bumps;
}

cv::Mat renderDepth(const FocusStackSettings& s, int margin) {
    SplitMix64 rng = streamFor(s.seed, Stream::depth);
    const cv::Vec2d tilt = randomDirection(rng);
    const std::vector<DepthBump> bumps = randomBumps(s, rng);
    const double halfDiagonal = 0.5 * std::hypot(s.width, s.height);
    const cv::Size gridSize((s.width + 2 * margin) / kDepthStep + 2,
                            (s.height + 2 * margin) / kDepthStep + 2);
    cv::Mat depth(gridSize, CV_64F);
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (int row = 0; row < depth.rows; ++row) {
        for (int col = 0; col < depth.cols; ++col) {
            const cv::Point2d p(col * kDepthStep - margin, row * kDepthStep - margin);
            double value = (tilt[0] * (p.x - 0.5 * s.width) + tilt[1] * (p.y - 0.5 * s.height)) /
                           halfDiagonal;
            for (const DepthBump& bump : bumps) {
                const cv::Point2d d = p - bump.centre;
                value += bump.height * std::exp(-(d.dot(d)) / (2.0 * bump.radius * bump.radius));
            }
            depth.at<double>(row, col) = value;
            if (p.x >= 0 && p.y >= 0 && p.x < s.width && p.y < s.height) {
                low = std::min(low, value);
                high = std::max(high, value);
            }
        }
    }
    cv::Mat stretched;
    depth.convertTo(stretched, CV_32F, 1.0 / (high - low), -low / (high - low));
    return cv::min(cv::max(stretched, 0.0), 1.0);
}

// The ramp of the settings added in full precision, and the scene widened to 16 bits when the
// frames are.
void applyGradient(const FocusStackSettings& s, int margin, cv::Mat& image) {
    constexpr double kSixteenBitsPerLevel = 257.0;
    if (s.gradient == 0.0 && !s.sixteenBit) return;
    cv::Mat levels;
    image.convertTo(levels, CV_32F);
    const int channels = image.channels();
    const double perPixel = s.width > 1 ? s.gradient / (s.width - 1) : 0.0;
    for (int row = 0; row < levels.rows; ++row) {
        float* p = levels.ptr<float>(row);
        for (int col = 0; col < levels.cols; ++col)
            for (int c = 0; c < channels; ++c, ++p)
                *p += static_cast<float>(perPixel * (col - margin) - 0.5 * s.gradient);
    }
    levels.convertTo(image, s.sixteenBit ? CV_16U : CV_8U, s.sixteenBit ? kSixteenBitsPerLevel : 1.0);
}

// Where the checkerboard of a periodic subject lies: where a smooth random field, a few cells
// across frame 0, is above the level it passes over `share` of frame 0 (CV_8U, 255 there).
cv::Mat checkerboardArea(const FocusStackSettings& s, int margin, cv::Size scene) {
    constexpr int kFieldCells = 5;  // across frame 0's longer side
    const double cell = static_cast<double>(std::max(s.width, s.height)) / kFieldCells;
    SplitMix64 rng = streamFor(s.seed, Stream::checker);
    cv::Mat coarse(static_cast<int>(std::ceil(scene.height / cell)) + 2, static_cast<int>(std::ceil(scene.width / cell)) + 2,
                   CV_32F);
    for (int row = 0; row < coarse.rows; ++row)
        for (int col = 0; col < coarse.cols; ++col) coarse.at<float>(row, col) = static_cast<float>(rng.uniform());
    cv::Mat field;
    cv::resize(coarse, field, cv::Size(), cell, cell, cv::INTER_CUBIC);
    field = field(cv::Rect(cv::Point(), scene)).clone();
    cv::Mat inFrame = field(cv::Rect(margin, margin, s.width, s.height)).clone().reshape(1, 1);
    cv::sort(inFrame, inFrame, cv::SORT_ASCENDING);
    const int below = std::min(static_cast<int>(inFrame.total()) - 1,
                               static_cast<int>(std::lround((1.0 - s.checkerShare) * inFrame.total())));
    cv::Mat area = field >= inFrame.at<float>(0, below);
    if (s.checkerShare <= 0.0) area.setTo(0);
    return area;
}

// The checkerboard of a periodic subject in place of the texture where it lies. Squares are
// aligned with frame 0's pixel grid (frame-0 point (0, 0) at a corner); the band limit applied
// after smooths their edges.
void addCheckerboard(const FocusStackSettings& s, int margin, cv::Mat& image) {
    if (s.checkerPeriod == 0) return;
    constexpr unsigned char kDark = 48, kLight = 208;
    const cv::Mat area = checkerboardArea(s, margin, image.size());
    const int half = std::max(1, s.checkerPeriod / 2);
    const int channels = image.channels();
    for (int row = 0; row < image.rows; ++row) {
        unsigned char* p = image.ptr<unsigned char>(row);
        const unsigned char* inside = area.ptr<unsigned char>(row);
        const int squareRow = static_cast<int>(std::floor(static_cast<double>(row - margin) / half));
        for (int col = 0; col < image.cols; ++col, p += channels) {
            if (!inside[col]) continue;
            const int squareCol = static_cast<int>(std::floor(static_cast<double>(col - margin) / half));
            const unsigned char level = (squareRow + squareCol) % 2 == 0 ? kLight : kDark;
            for (int c = 0; c < channels; ++c) p[c] = level;
        }
    }
}

}  // namespace

Scene renderScene(const FocusStackSettings& s, const std::vector<FrameTruth>& truths) {
    Scene scene;
    scene.margin = sceneMargin(s, truths);
    const cv::Size size(s.width + 2 * scene.margin, s.height + 2 * scene.margin);
    scene.image.create(size, CV_8UC(s.grey ? 1 : 3));
    scene.image.setTo(cv::Scalar::all(128));
    drawShapes(scene.image, streamFor(s.seed, Stream::shapes), std::min(s.width, s.height) / 3.0);
    addTexture(scene.image, streamFor(s.seed, Stream::texture));
    addCheckerboard(s, scene.margin, scene.image);
    cv::GaussianBlur(scene.image, scene.image, cv::Size(), kBandLimitSigma);
    applyContrast(s, scene.image);
    applyGradient(s, scene.margin, scene.image);
    scene.depth = renderDepth(s, scene.margin);
    return scene;
}

cv::Point2d sceneOffset(const FrameTruth& t, cv::Point origin, int margin) {
    if (t.rotation == 0.0) return {t.scale * origin.x + t.shiftX + margin, t.scale * origin.y + t.shiftY + margin};
    const cv::Vec2d p = frameToFrameZero(t) * cv::Vec3d(origin.x, origin.y, 1.0);
    return {p[0] + margin, p[1] + margin};
}

cv::Matx23d blockToScene(const FrameTruth& t, cv::Point origin, int margin, double unit) {
    const cv::Matx23d m = frameToFrameZero(t);
    const cv::Point2d offset = sceneOffset(t, origin, margin);
    return {m(0, 0) / unit, m(0, 1) / unit, offset.x / unit, m(1, 0) / unit, m(1, 1) / unit, offset.y / unit};
}

void sampleDepth(const Scene& scene, const FrameTruth& t, cv::Point origin, cv::Mat& depth) {
    const cv::Matx23d blockToDepth = blockToScene(t, origin, scene.margin, kDepthStep);
    cv::warpAffine(scene.depth, depth, blockToDepth, depth.size(),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
}

bool hasNearLayer(const FocusStackSettings& s) { return s.layerMagnification != 0.0; }

void nearLayerCover(const FocusStackSettings& s, const cv::Mat& depth, cv::Mat& cover) {
    // 1 at layerDepth - kLayerEdge and below, 0 at layerDepth + kLayerEdge and above.
    const double slope = -0.5 / kLayerEdge;
    depth.convertTo(cover, CV_32F, slope, 0.5 - slope * s.layerDepth);
    cv::max(cover, 0.0, cover);
    cv::min(cover, 1.0, cover);
}

cv::Mat focusStackDepthMap(const FocusStackSettings& settings) {
    const std::vector<FrameTruth> truths = drawnTruths(settings);
    Scene scene;
    scene.margin = sceneMargin(settings, truths);
    scene.depth = renderDepth(settings, scene.margin);
    cv::Mat depth(settings.height, settings.width, CV_32F);
    sampleDepth(scene, truths[0], {0, 0}, depth);
    return depth;
}

}  // namespace synth
