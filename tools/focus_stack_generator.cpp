// SPDX-License-Identifier: Apache-2.0
// Synthetic focus stacks: one textured scene with a smooth depth map is rendered per call, and
// every frame is resampled from it with its exact magnification and shift, blurred per pixel by
// its distance from the frame's focal plane, and given sensor noise, a band of rows at a time.
#include "focus_stack_generator.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace synth {
namespace {

// ---------------------------------------------------------------------------- random numbers
// Integer arithmetic and exact IEEE operations only, so that a seed gives the same numbers on
// every platform; the argument order of calls that draw numbers is never left to the compiler.

struct SplitMix64 {
    std::uint64_t state;

    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // Sum of twelve uniforms: mean 0, deviation 1, no library transcendentals.
    double gaussian() {
        double sum = 0.0;
        for (int i = 0; i < 12; ++i) sum += uniform();
        return sum - 6.0;
    }
};

// Independent streams of one seed: one per purpose, and per frame and row for the noise.
enum class Stream : std::uint64_t { jitter = 1, depth, shapes, texture, noise, magnification, rotation, flicker, focus };

SplitMix64 streamFor(unsigned seed, Stream stream, std::uint64_t a = 0, std::uint64_t b = 0) {
    std::uint64_t state = SplitMix64{seed}.next();
    for (std::uint64_t part : {static_cast<std::uint64_t>(stream), a, b})
        state = SplitMix64{state ^ part}.next();
    return SplitMix64{state};
}

// An approximately Gaussian sample (mean 0, deviation 1) from the four 16-bit parts of one
// draw, bounded at about 3.5 deviations: cheap enough for every sample of every frame.
float noiseSample(SplitMix64& rng) {
    static const float normaliser = static_cast<float>(1.0 / std::sqrt(65536.0 * 65536.0 / 3.0));
    const std::uint64_t bits = rng.next();
    const int sum = static_cast<int>(bits & 0xFFFF) + static_cast<int>((bits >> 16) & 0xFFFF) +
                    static_cast<int>((bits >> 32) & 0xFFFF) + static_cast<int>(bits >> 48);
    return static_cast<float>(sum - 2 * 65535) * normaliser;
}

// A random direction, without trigonometry.
cv::Vec2d randomDirection(SplitMix64& rng) {
    for (;;) {
        const double x = rng.uniform(-1.0, 1.0);
        const double y = rng.uniform(-1.0, 1.0);
        const double norm = std::sqrt(x * x + y * y);
        if (norm > 0.1 && norm <= 1.0) return {x / norm, y / norm};
    }
}

// ---------------------------------------------------------------------------- settings, truths

constexpr int kMinSide = 16;
constexpr int kInterpolationReach = 2;  // source pixels the cubic kernel reads past a point
constexpr int kDepthStep = 8;           // frame pixels between samples of the depth map
constexpr int kBandRows = 256;          // frame rows rendered at a time
constexpr double kMaxLevelStep = 0.75;  // blur difference between neighbouring blended copies
constexpr double kMaxTotalMagnification = 1.3;  // either way from frame 0: a jittered step that would pass it turns
constexpr double kMaxRotationStep = 10.0;       // degrees
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

void checkSettings(const FocusStackSettings& s) {
    if (s.width < kMinSide || s.height < kMinSide)
        throw std::invalid_argument("focus stack frames must be at least 16x16 pixels");
    if (s.frames < 1) throw std::invalid_argument("a focus stack needs at least one frame");
    if (!(s.magnificationPerFrame > -0.5 && s.magnificationPerFrame < 1.0))
        throw std::invalid_argument("magnification per frame must lie in (-0.5, 1)");
    if (!(s.shiftJitter >= 0.0 && s.maxBlurSigma >= 0.0 && s.noiseSigma >= 0.0))
        throw std::invalid_argument("jitter, blur and noise must not be negative");
    if (!(s.magnificationJitter >= 0.0 && s.magnificationJitter < 0.5))
        throw std::invalid_argument("magnification jitter must lie in [0, 0.5)");
    if (!(s.rotationPerFrame >= 0.0 && s.rotationPerFrame <= kMaxRotationStep))
        throw std::invalid_argument("rotation per frame must lie in [0, 10] degrees");
    if (!(s.flicker >= 0.0 && s.flicker < 1.0)) throw std::invalid_argument("flicker must lie in [0, 1)");
    if (!(s.contrast >= 0.0 && s.brightness > 0.0))
        throw std::invalid_argument("contrast must not be negative and brightness must be positive");
}

double focalPlane(const FocusStackSettings& s, int k) {
    if (s.focusJumps) return streamFor(s.seed, Stream::focus, k).uniform();
    return s.frames > 1 ? static_cast<double>(k) / (s.frames - 1) : 0.0;
}

// Brightness of frame k against frame 0.
double frameGain(const FocusStackSettings& s, int k) {
    if (k == 0 || s.flicker <= 0.0) return 1.0;
    return 1.0 + s.flicker * streamFor(s.seed, Stream::flicker, k).uniform(-1.0, 1.0);
}

// The map of frame pixels onto frame-0 pixels: scale * R * p + shift.
cv::Matx23d frameToFrameZero(const FrameTruth& t) {
    const double c = std::cos(t.rotation) * t.scale, sn = std::sin(t.rotation) * t.scale;
    return {c, -sn, t.shiftX, sn, c, t.shiftY};
}

// Rows and columns rendered around a band so that its blur needs nothing invented.
int defocusPadding(const FocusStackSettings& s) {
    return s.defocus ? static_cast<int>(std::ceil(3.0 * s.maxBlurSigma)) + 1 : 0;
}

// How far the scene must extend past frame 0 so that no frame, with its padding, reads
// outside it.
int sceneMargin(const FocusStackSettings& s, const std::vector<FrameTruth>& truths) {
    const double pad = defocusPadding(s);
    double overhang = 0.0;
    for (const FrameTruth& t : truths) {
        const cv::Matx23d m = frameToFrameZero(t);
        for (double x : {-pad, s.width - 1 + pad})
            for (double y : {-pad, s.height - 1 + pad}) {
                const cv::Vec2d q = m * cv::Vec3d(x, y, 1.0);
                overhang = std::max({overhang, -q[0], q[0] - (s.width - 1), -q[1], q[1] - (s.height - 1)});
            }
    }
    const int margin = static_cast<int>(std::ceil(overhang)) + kInterpolationReach + 1;
    if (margin > std::max(s.width, s.height))
        throw std::invalid_argument("magnification or jitter too large for the frame size");
    return margin;
}

// ---------------------------------------------------------------------------- the scene

// Frame-0 point (x, y) lies at pixel (x + margin, y + margin) of image and at
// ((x + margin) / kDepthStep, (y + margin) / kDepthStep) of depth.
struct Scene {
    cv::Mat image;
    cv::Mat depth;  // CV_32F in [0, 1]
    int margin = 0;
};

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

// Shapes: discs, rotated rectangles, triangles and thick lines, opaque, drawn from the largest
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

void drawShapes(cv::Mat& canvas, SplitMix64 rng, double largest) {
    std::vector<double> octaves;
    for (double low = kMinShapeSize; low < largest; low *= 2) octaves.push_back(low);
    const double area = static_cast<double>(canvas.total());
    for (auto low = octaves.rbegin(); low != octaves.rend(); ++low) {
        const long count = std::lround(kShapeCoverage * area / (2.0 * *low * *low));
        for (long i = 0; i < count; ++i) drawShape(canvas, rng, *low * rng.uniform(1.0, 2.0));
    }
}

// Texture: zero-mean noise at every octave from single pixels to a few cells per image. The
// octaves down to two pixels are summed coarse to fine by pyramid upsampling at half
// resolution; the last upsampling and the pixel-sized noise are added to the canvas a strip at
// a time, so that no full-resolution float image is held.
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

// Light smoothing of the finished scene, so that resampling it does not alias.
constexpr double kBandLimitSigma = 0.6;

Scene renderScene(const FocusStackSettings& s, const std::vector<FrameTruth>& truths) {
    Scene scene;
    scene.margin = sceneMargin(s, truths);
    const cv::Size size(s.width + 2 * scene.margin, s.height + 2 * scene.margin);
    scene.image.create(size, CV_8UC(s.grey ? 1 : 3));
    scene.image.setTo(cv::Scalar::all(128));
    drawShapes(scene.image, streamFor(s.seed, Stream::shapes), std::min(s.width, s.height) / 3.0);
    addTexture(scene.image, streamFor(s.seed, Stream::texture));
    cv::GaussianBlur(scene.image, scene.image, cv::Size(), kBandLimitSigma);
    if (s.contrast != 1.0 || s.brightness != 1.0)
        scene.image.convertTo(scene.image, -1, s.brightness * s.contrast, s.brightness * 128.0 * (1.0 - s.contrast));
    scene.depth = renderDepth(s, scene.margin);
    return scene;
}

// ---------------------------------------------------------------------------- one frame

// Where pixel (0, 0) of a block whose top left is frame pixel origin lies in the scene image;
// pixel (u, v) of the block lies scale * R * (u, v) further.
cv::Point2d sceneOffset(const FrameTruth& t, cv::Point origin, int margin) {
    if (t.rotation == 0.0) return {t.scale * origin.x + t.shiftX + margin, t.scale * origin.y + t.shiftY + margin};
    const cv::Vec2d p = frameToFrameZero(t) * cv::Vec3d(origin.x, origin.y, 1.0);
    return {p[0] + margin, p[1] + margin};
}

// The map of block pixels onto scene pixels, each divided by `unit`.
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

// Buffers kept from band to band and frame to frame: fresh large allocations cost more than
// the rendering itself. Bands use views of them; they only ever grow.
struct Workspace {
    cv::Mat resampledRows;  // the scene rows a band needs, resampled horizontally
    cv::Mat padded;         // the band resampled from the scene, with its blur padding
    std::vector<cv::Mat> levels;
    cv::Mat position;
};

cv::Mat bufferView(cv::Mat& buffer, cv::Size size, int type) {
    if (buffer.type() != type || buffer.cols < size.width || buffer.rows < size.height)
        buffer.create(std::max(buffer.rows, size.height), std::max(buffer.cols, size.width), type);
    return buffer(cv::Rect(cv::Point(), size));
}

// Separable Catmull-Rom resampling at exact positions (warpAffine rounds positions to 1/32
// pixel, which would shift a whole frame by up to 1/64 pixel when its scale is 1).
struct CubicTaps {
    std::vector<int> first;  // index of the first of four source samples
    std::vector<cv::Vec4f> weights;
};

CubicTaps cubicTaps(int count, double scale, double offset) {
    CubicTaps taps;
    for (int i = 0; i < count; ++i) {
        const double x = scale * i + offset;
        const double base = std::floor(x);
        const double t = x - base;
        taps.first.push_back(static_cast<int>(base) - 1);
        taps.weights.emplace_back(static_cast<float>(0.5 * t * ((2.0 - t) * t - 1.0)),
                                  static_cast<float>(0.5 * (t * t * (3.0 * t - 5.0) + 2.0)),
                                  static_cast<float>(0.5 * t * ((4.0 - 3.0 * t) * t + 1.0)),
                                  static_cast<float>(0.5 * t * t * (t - 1.0)));
    }
    return taps;
}

void resampleRow(const uchar* source, const CubicTaps& columns, int channels, float* out) {
    for (std::size_t u = 0; u < columns.first.size(); ++u) {
        const uchar* p = source + columns.first[u] * channels;
        const cv::Vec4f& w = columns.weights[u];
        for (int c = 0; c < channels; ++c, ++p, ++out)
            *out = w[0] * p[0] + w[1] * p[channels] + w[2] * p[2 * channels] + w[3] * p[3 * channels];
    }
}

void combineRows(const float* const rows[4], const cv::Vec4f& w, int count, uchar* out) {
    for (int i = 0; i < count; ++i)
        out[i] = cv::saturate_cast<uchar>(w[0] * rows[0][i] + w[1] * rows[1][i] + w[2] * rows[2][i] +
                                          w[3] * rows[3][i]);
}

// out(u, v) = source(scale * u + offset.x, scale * v + offset.y), both 8-bit of one type.
void resampleCubic(const cv::Mat& source, double scale, cv::Point2d offset, cv::Mat& out,
                   cv::Mat& rowsBuffer) {
    const CubicTaps columns = cubicTaps(out.cols, scale, offset.x);
    const CubicTaps rows = cubicTaps(out.rows, scale, offset.y);
    const int top = rows.first.front();
    const int bottom = rows.first.back() + 3;
    CV_Assert(top >= 0 && bottom < source.rows && columns.first.front() >= 0 &&
              columns.first.back() + 3 < source.cols);
    const int channels = source.channels();
    cv::Mat horizontal = bufferView(rowsBuffer, {out.cols * channels, bottom - top + 1}, CV_32F);
    cv::parallel_for_(cv::Range(0, horizontal.rows), [&](const cv::Range& range) {
        for (int j = range.start; j < range.end; ++j)
            resampleRow(source.ptr(top + j), columns, channels, horizontal.ptr<float>(j));
    });
    cv::parallel_for_(cv::Range(0, out.rows), [&](const cv::Range& range) {
        for (int v = range.start; v < range.end; ++v) {
            const int first = rows.first[v] - top;
            const float* const taps[4] = {horizontal.ptr<float>(first), horizontal.ptr<float>(first + 1),
                                          horizontal.ptr<float>(first + 2), horizontal.ptr<float>(first + 3)};
            combineRows(taps, rows.weights[v], out.cols * channels, out.ptr(v));
        }
    });
}

struct FrameJob {
    const Scene& scene;
    const FocusStackSettings& settings;
    FrameTruth truth;
    int index;
    float gain = 1.0f;  // brightness against frame 0
};

// The band's pixels at the blur levels it needs; position gives, per pixel, the fractional
// level (blur sigma / level step) to blend, and is empty when there is no defocus.
struct BlurredBand {
    std::vector<cv::Mat> levels;
    cv::Mat position;
    int lowest = 0;
    int highest = 0;
};

BlurredBand blurBand(const FrameJob& job, Workspace& work, const cv::Mat& padded, cv::Point origin,
                     cv::Size size) {
    const FocusStackSettings& s = job.settings;
    const int pad = defocusPadding(s);
    const cv::Rect interior(pad, pad, size.width, size.height);
    BlurredBand band;
    if (!s.defocus || s.maxBlurSigma <= 0.0) {
        band.levels.push_back(padded(interior));
        return band;
    }
    const int steps = static_cast<int>(std::ceil(s.maxBlurSigma / kMaxLevelStep));
    const double levelStep = s.maxBlurSigma / steps;
    band.position = bufferView(work.position, size, CV_32F);
    sampleDepth(job.scene, job.truth, origin, band.position);
    cv::absdiff(band.position, focalPlane(s, job.index), band.position);
    band.position *= steps;  // blur sigma / level step
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(band.position, &low, &high);
    band.lowest = std::clamp(static_cast<int>(low), 0, steps);
    band.highest = std::clamp(static_cast<int>(high) + 1, band.lowest, steps);
    band.levels.resize(steps + 1);
    work.levels.resize(steps + 1);
    for (int level = std::max(band.lowest, 1); level <= band.highest; ++level) {
        cv::Mat blurred = bufferView(work.levels[level], padded.size(), padded.type());
        cv::GaussianBlur(padded, blurred, cv::Size(), level * levelStep, 0.0,
                         cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
        band.levels[level] = blurred(interior);
    }
    if (band.lowest == 0) band.levels[0] = padded(interior);
    return band;
}

// Blends the two levels around each pixel's blur and adds the noise of that frame row.
void composeRow(const FrameJob& job, const BlurredBand& band, int row, int frameRow, uchar* out) {
    const int channels = band.levels[band.lowest].channels();
    const int cols = band.levels[band.lowest].cols;
    const float* position = band.position.empty() ? nullptr : band.position.ptr<float>(row);
    const float noise = static_cast<float>(job.settings.noiseSigma);
    SplitMix64 rng = streamFor(job.settings.seed, Stream::noise, job.index, frameRow);
    for (int col = 0; col < cols; ++col) {
        int level = band.lowest;
        float weight = 0.0f;
        if (position && band.highest > band.lowest) {
            level = std::clamp(static_cast<int>(position[col]), band.lowest, band.highest - 1);
            weight = std::clamp(position[col] - level, 0.0f, 1.0f);
        }
        const uchar* a = band.levels[level].ptr(row) + col * channels;
        const uchar* b = weight > 0.0f ? band.levels[level + 1].ptr(row) + col * channels : a;
        for (int c = 0; c < channels; ++c, ++out) {
            float value = a[c] + weight * (b[c] - a[c]);
            if (job.gain != 1.0f) value *= job.gain;
            if (noise > 0.0f) value += noise * noiseSample(rng);
            *out = cv::saturate_cast<uchar>(value);
        }
    }
}

void renderBand(const FrameJob& job, Workspace& work, int firstRow, cv::Mat out) {
    const int pad = defocusPadding(job.settings);
    const cv::Point origin(0, firstRow);
    const cv::Size border(2 * pad, 2 * pad);
    cv::Mat padded = bufferView(work.padded, out.size() + border, job.scene.image.type());
    if (job.truth.rotation == 0.0)
        resampleCubic(job.scene.image, job.truth.scale,
                      sceneOffset(job.truth, origin - cv::Point(pad, pad), job.scene.margin), padded,
                      work.resampledRows);
    else  // not separable: the library's cubic warp, whose positions are exact to 1/32 pixel
        cv::warpAffine(job.scene.image, padded, blockToScene(job.truth, origin - cv::Point(pad, pad), job.scene.margin, 1.0),
                       padded.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
    const BlurredBand band = blurBand(job, work, padded, origin, out.size());
    cv::parallel_for_(cv::Range(0, out.rows), [&](const cv::Range& rows) {
        for (int row = rows.start; row < rows.end; ++row)
            composeRow(job, band, row, firstRow + row, out.ptr(row));
    });
}

// Renders the frame into frame, which keeps its buffer when it already has the right size.
void renderFrame(const FrameJob& job, Workspace& work, cv::Mat& frame) {
    const FocusStackSettings& s = job.settings;
    frame.create(s.height, s.width, job.scene.image.type());
    for (int first = 0; first < s.height; first += kBandRows)
        renderBand(job, work, first, frame.rowRange(first, std::min(first + kBandRows, s.height)));
}

void checkFrameIndex(const FocusStackSettings& s, int k) {
    if (k < 0 || k >= s.frames) throw std::out_of_range("frame index outside the focus stack");
}

// ---------------------------------------------------------------------------- files

std::string framePath(const std::string& directory, int k, const std::string& extension) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04d", k);
    return (std::filesystem::path(directory) / (name + extension)).string();
}

std::vector<int> writeParameters(const std::string& extension, int jpegQuality) {
    std::string lower = extension;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == ".jpg" || lower == ".jpeg") return {cv::IMWRITE_JPEG_QUALITY, jpegQuality};
    return {};
}

void writeTruthFile(const std::string& path, const std::vector<FrameTruth>& truths) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path);
    // The rotation column only for stacks that turn, so that other truth files stay as they were.
    const bool turns = std::any_of(truths.begin(), truths.end(), [](const FrameTruth& t) { return t.rotation != 0.0; });
    for (std::size_t k = 0; k < truths.size(); ++k) {
        std::fprintf(file, "%zu %.17g %.17g %.17g", k, truths[k].scale, truths[k].shiftX, truths[k].shiftY);
        if (turns) std::fprintf(file, " %.17g", truths[k].rotation);
        std::fprintf(file, "\n");
    }
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

FocusStackSettings largeStepStack(int width, int height, int frames, unsigned seed) {
    FocusStackSettings s;
    s.width = width;
    s.height = height;
    s.frames = frames;
    s.magnificationPerFrame = 0.0;
    s.magnificationJitter = 0.025;
    s.shiftJitter = 0.02 * width;
    s.flicker = 0.15;
    s.focusJumps = true;
    s.seed = seed;
    return s;
}

std::vector<FrameTruth> focusStackTruths(const FocusStackSettings& settings) {
    checkSettings(settings);
    const FocusStackSettings& s = settings;
    SplitMix64 rng = streamFor(s.seed, Stream::jitter);
    const double centreX = (s.width - 1) / 2.0;
    const double centreY = (s.height - 1) / 2.0;
    SplitMix64 steps = streamFor(s.seed, Stream::magnification);
    SplitMix64 turns = streamFor(s.seed, Stream::rotation);
    std::vector<FrameTruth> truths(s.frames);
    double scale = 1.0;
    double angle = 0.0;
    for (int k = 1; k < s.frames; ++k) {
        if (s.magnificationJitter > 0.0) {
            const double step = s.magnificationPerFrame + s.magnificationJitter * steps.uniform(-1.0, 1.0);
            const double next = scale / (1.0 + step);
            scale = next * kMaxTotalMagnification < 1.0 || next > kMaxTotalMagnification ? scale * (1.0 + step) : next;
        } else {
            scale /= 1.0 + s.magnificationPerFrame;
        }
        if (s.rotationPerFrame > 0.0) angle += s.rotationPerFrame * kRadiansPerDegree * turns.uniform(-1.0, 1.0);
        FrameTruth& t = truths[k];
        t.scale = scale;
        t.rotation = angle;
        // The centre stays where it is, before the jitter.
        if (angle == 0.0) {
            t.shiftX = centreX * (1.0 - scale);
            t.shiftY = centreY * (1.0 - scale);
        } else {
            const cv::Vec2d centre = frameToFrameZero(t) * cv::Vec3d(centreX, centreY, 1.0);
            t.shiftX = centreX - centre[0];
            t.shiftY = centreY - centre[1];
        }
        t.shiftX += s.shiftJitter * rng.gaussian();
        t.shiftY += s.shiftJitter * rng.gaussian();
    }
    return truths;
}

cv::Mat focusStackDepthMap(const FocusStackSettings& settings) {
    const std::vector<FrameTruth> truths = focusStackTruths(settings);
    Scene scene;
    scene.margin = sceneMargin(settings, truths);
    scene.depth = renderDepth(settings, scene.margin);
    cv::Mat depth(settings.height, settings.width, CV_32F);
    sampleDepth(scene, truths[0], {0, 0}, depth);
    return depth;
}

cv::Mat renderFocusFrame(const FocusStackSettings& settings, int k) {
    const std::vector<FrameTruth> truths = focusStackTruths(settings);
    checkFrameIndex(settings, k);
    const Scene scene = renderScene(settings, truths);
    Workspace work;
    cv::Mat frame;
    renderFrame({scene, settings, truths[k], k, static_cast<float>(frameGain(settings, k))}, work, frame);
    return frame;
}

FocusStack generateFocusStack(const FocusStackSettings& settings) {
    FocusStack stack;
    stack.truths = focusStackTruths(settings);
    const Scene scene = renderScene(settings, stack.truths);
    Workspace work;
    stack.frames.resize(settings.frames);
    for (int k = 0; k < settings.frames; ++k)
        renderFrame({scene, settings, stack.truths[k], k, static_cast<float>(frameGain(settings, k))}, work,
                    stack.frames[k]);
    return stack;
}

std::vector<std::string> writeFocusStack(const FocusStackSettings& settings,
                                         const std::string& directory,
                                         const std::string& extension, int jpegQuality) {
    const std::vector<FrameTruth> truths = focusStackTruths(settings);
    std::filesystem::create_directories(directory);
    const Scene scene = renderScene(settings, truths);
    const std::vector<int> parameters = writeParameters(extension, jpegQuality);
    Workspace work;
    cv::Mat frame;
    std::vector<std::string> paths;
    for (int k = 0; k < settings.frames; ++k) {
        renderFrame({scene, settings, truths[k], k, static_cast<float>(frameGain(settings, k))}, work, frame);
        paths.push_back(framePath(directory, k, extension));
        if (!cv::imwrite(paths.back(), frame, parameters))
            throw std::runtime_error("cannot write " + paths.back());
    }
    writeTruthFile((std::filesystem::path(directory) / "truth.txt").string(), truths);
    return paths;
}

std::vector<FrameTruth> readTruthFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::vector<FrameTruth> truths;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        std::size_t index = 0;
        FrameTruth truth;
        std::string rotation, rest;
        bool valid = static_cast<bool>(fields >> index >> truth.scale >> truth.shiftX >> truth.shiftY);
        if (valid && (fields >> rotation)) {  // optional fifth column
            std::size_t used = 0;
            try {
                truth.rotation = std::stod(rotation, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            valid = used == rotation.size() && !(fields >> rest);
        }
        if (!valid || index != truths.size())
            throw std::runtime_error(path + ": malformed line " + std::to_string(truths.size() + 1));
        truths.push_back(truth);
    }
    return truths;
}

FrameTruth closestScaleShift(const FrameTruth& truth, cv::Size size) {
    if (truth.rotation == 0.0) return truth;
    // Both axes stretch by scale * cos(rotation); the centre goes where the truth puts it.
    const double c = std::cos(truth.rotation) * truth.scale, sn = std::sin(truth.rotation) * truth.scale;
    const double cx = (size.width - 1) * 0.5, cy = (size.height - 1) * 0.5;
    FrameTruth fit;
    fit.scale = c;
    fit.shiftX = truth.shiftX - sn * cy;
    fit.shiftY = truth.shiftY + sn * cx;
    return fit;
}

double cornerError(const FrameTruth& truth, const cv::Mat& estimated, cv::Size frameSize) {
    if (estimated.rows != 2 || estimated.cols != 3 || estimated.channels() != 1 ||
        (estimated.depth() != CV_32F && estimated.depth() != CV_64F))
        throw std::invalid_argument("cornerError needs a 2x3 CV_32F or CV_64F matrix");
    cv::Mat forward, inverse;
    estimated.convertTo(forward, CV_64F);
    cv::invertAffineTransform(forward, inverse);
    const cv::Matx23d back(inverse);
    const double right = frameSize.width - 1;
    const double bottom = frameSize.height - 1;
    double worst = 0.0;
    for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(right, 0),
                                     cv::Point2d(0, bottom), cv::Point2d(right, bottom)}) {
        const cv::Vec2d source = back * cv::Vec3d(corner.x, corner.y, 1.0);
        const cv::Vec2d frameZero = frameToFrameZero(truth) * cv::Vec3d(source[0], source[1], 1.0);
        const cv::Point2d shown(frameZero[0], frameZero[1]);
        worst = std::max(worst, cv::norm(shown - corner));
    }
    return worst;
}

cv::Matx23d knownFrameMotion(int k, cv::Size size) {
    const double s = 1.0 + (k % 2 ? 0.005 : -0.005);
    const double dx = k % 3 == 0 ? 6.0 : -6.0, dy = (k / 2) % 2 ? 6.0 : -6.0;
    const double cx = (size.width - 1) * 0.5, cy = (size.height - 1) * 0.5;
    return {s, 0.0, cx - s * cx + dx, 0.0, s, cy - s * cy + dy};
}

double movedCornerDistance(const cv::Mat& moved, const cv::Matx23d& motion, const cv::Mat& plain, cv::Size size) {
    const cv::Matx23d a(moved), e(plain);
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0}) {
            const double mx = motion(0, 0) * x + motion(0, 2), my = motion(1, 1) * y + motion(1, 2);
            largest = std::max(largest, std::hypot(a(0, 0) * mx + a(0, 2) - (e(0, 0) * x + e(0, 2)),
                                                   a(1, 1) * my + a(1, 2) - (e(1, 1) * y + e(1, 2))));
        }
    return largest;
}

}  // namespace synth
