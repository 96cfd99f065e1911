// SPDX-License-Identifier: Apache-2.0
// Motion of the synthetic focus stacks: magnification that compounds (or steps at random and
// turns back at a bound), rotation steps, shift jitter and the near layer's further magnification
// per frame, the truth file, and the measures that compare an aligner's transforms with the truth.
#include "synth_motion.h"

#include "synth_random.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace synth {
namespace {

// Works out how each frame of a stack maps onto frame 0, as a scale, a rotation and a shift,
// stores these truths as text, and measures transforms against them. drawnTruths checks the
// settings, draws the motion from seeded streams and adds drift and slips; focusStackTruths then
// makes the result relative to frame 0 as drawn. frameToFrameZero turns a truth into the matrix
// that the drawing code and the measures both apply. The functions share no state, so each result
// depends only on the arguments.
constexpr int kMinSide = 16;
constexpr double kMaxTotalMagnification = 1.3;  // either way from frame 0: a jittered step that would pass it turns
constexpr double kMaxRotationStep = 10.0;       // degrees
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

}  // namespace

// Ranges of floating-point settings are written as the negation of the accepted range, because a
// NaN fails every comparison and is thus refused; a plain test for values below the limit would
// let it through.
void checkSettings(const FocusStackSettings& s) {
    if (s.width < kMinSide || s.height < kMinSide)
        throw std::invalid_argument("focus stack frames must be at least 16x16 pixels");
    if (s.frames < 1) throw std::invalid_argument("a focus stack needs at least one frame");
    if (!(s.magnificationPerFrame > -0.5 && s.magnificationPerFrame < 1.0))
        throw std::invalid_argument("magnification per frame must lie in (-0.5, 1)");
    if (!(s.shiftJitter >= 0.0 && s.maxBlurSigma >= 0.0 && s.noiseSigma >= 0.0))
        throw std::invalid_argument("jitter, blur and noise must not be negative");
    // Together with the lower bound of -0.5 on the magnification per frame, this keeps a jittered
    // step above -1 for draws within -1 and 1, so drawnTruths never divides by zero or turns the
    // scale negative.
    if (!(s.magnificationJitter >= 0.0 && s.magnificationJitter < 0.5))
        throw std::invalid_argument("magnification jitter must lie in [0, 0.5)");
    if (!(s.rotationPerFrame >= 0.0 && s.rotationPerFrame <= kMaxRotationStep))
        throw std::invalid_argument("rotation per frame must lie in [0, 10] degrees");
    if (!(s.flicker >= 0.0 && s.flicker < 1.0)) throw std::invalid_argument("flicker must lie in [0, 1)");
    if (!(s.vignetting >= 0.0 && s.vignetting < 1.0)) throw std::invalid_argument("vignetting must lie in [0, 1)");
    if (!(s.tilt >= 0.0 && s.tilt < 1.0)) throw std::invalid_argument("tilt must lie in [0, 1)");
    if (!(s.contrast >= 0.0 && s.brightness > 0.0))
        throw std::invalid_argument("contrast must not be negative and brightness must be positive");
    if (!(s.layerMagnification > -0.5 && s.layerMagnification < 1.0))
        throw std::invalid_argument("layer magnification must lie in (-0.5, 1)");
    if (!(s.layerDepth >= 0.0 && s.layerDepth <= 1.0)) throw std::invalid_argument("layer depth must lie in [0, 1]");
    // drawnTruths uses these numbers as indices without a further check.
    for (const int k : s.slippedFrames)
        if (k < 0 || k >= s.frames) throw std::invalid_argument("a slipped frame must be a frame of the stack");
    if (!(s.slipBlur >= 0.0 && std::isfinite(s.slipShift.x) && std::isfinite(s.slipShift.y)))
        throw std::invalid_argument("a slip's blur must not be negative and its shift must be finite");
    if (!(std::isfinite(s.drift.x) && std::isfinite(s.drift.y))) throw std::invalid_argument("a drift must be finite");
    if (s.checkerPeriod < 0 || s.checkerPeriod == 1 || !(s.checkerShare >= 0.0 && s.checkerShare <= 1.0))
        throw std::invalid_argument("a checkerboard's period must be 0 or at least 2, and its share lie in [0, 1]");
}

bool slipped(const FocusStackSettings& s, int k) {
    return std::find(s.slippedFrames.begin(), s.slippedFrames.end(), k) != s.slippedFrames.end();
}

// Maps a pixel of the frame to frame 0: rotate, scale, then shift. With scale 0.5, no rotation and
// shift (10, 0), pixel (4, 2) lands on (12, 1). Callers pass 1 as the third coordinate for a point
// and 0 for a displacement, which leaves the shift out.
cv::Matx23d frameToFrameZero(const FrameTruth& t) {
    const double c = std::cos(t.rotation) * t.scale, sn = std::sin(t.rotation) * t.scale;
    return {c, -sn, t.shiftX, sn, c, t.shiftY};
}

// Follows the frame's own map by a shrink about the centre by growth, which compounds with k and
// is 1 for frame 0. With width 101, layer magnification 0.25, k = 1 and an identity truth, the
// scale becomes 0.8 and shiftX 50 - 50 / 1.25 = 10, so the centre 50 stays at 0.8 * 50 + 10 = 50.
FrameTruth nearLayerTruth(const FocusStackSettings& s, const FrameTruth& t, int k) {
    const double growth = std::pow(1.0 + s.layerMagnification, k);
    const double centreX = (s.width - 1) / 2.0;
    const double centreY = (s.height - 1) / 2.0;
    FrameTruth near = t;
    near.scale = t.scale / growth;
    near.shiftX = centreX + (t.shiftX - centreX) / growth;
    near.shiftY = centreY + (t.shiftY - centreY) / growth;
    return near;
}

FocusStackSettings largeStepStack(int width, int height, int frames, unsigned seed) {
    FocusStackSettings s;
    s.width = width;
    s.height = height;
    s.frames = frames;
    // With no steady magnification, the jitter alone decides whether a step grows or shrinks, by
    // up to 2.5 percent.
    s.magnificationPerFrame = 0.0;
    s.magnificationJitter = 0.025;
    s.shiftJitter = 0.02 * width;
    s.flicker = 0.15;
    s.focusJumps = true;
    s.seed = seed;
    return s;
}

std::vector<FrameTruth> drawnTruths(const FocusStackSettings& settings) {
    checkSettings(settings);
    const FocusStackSettings& s = settings;
    // Shift, magnification and rotation each draw from their own stream, so switching one on or
    // off leaves the draws of the others as they were.
    SplitMix64 rng = streamFor(s.seed, Stream::jitter);
    const double centreX = (s.width - 1) / 2.0;
    const double centreY = (s.height - 1) / 2.0;
    SplitMix64 steps = streamFor(s.seed, Stream::magnification);
    SplitMix64 turns = streamFor(s.seed, Stream::rotation);
    std::vector<FrameTruth> truths(s.frames);
    double scale = 1.0;
    double angle = 0.0;
    // Frame 0 is not drawn: it keeps the values of a default FrameTruth unless it is listed as
    // slipped.
    for (int k = 1; k < s.frames; ++k) {
        if (s.magnificationJitter > 0.0) {
            const double step = s.magnificationPerFrame + s.magnificationJitter * steps.uniform(-1.0, 1.0);
            const double next = scale / (1.0 + step);
            // A step that would leave the range from 1 / 1.3 to 1.3 is taken the other way. From
            // scale 0.78 a step of 0.02 would give 0.7647, and 0.7647 * 1.3 is below 1, so the
            // scale goes back up to 0.78 * 1.02 = 0.7956.
            scale = next * kMaxTotalMagnification < 1.0 || next > kMaxTotalMagnification ? scale * (1.0 + step) : next;
        } else {
            // The subject grows, so a frame pixel spans less of frame 0 and the scale falls: 0.01
            // per frame gives 1 / 1.01 squared, about 0.9803, at frame 2. The bound on the total
            // is not applied on this path.
            scale /= 1.0 + s.magnificationPerFrame;
        }
        // The angle adds up from frame to frame, so it can grow beyond the limit set for one step.
        if (s.rotationPerFrame > 0.0) angle += s.rotationPerFrame * kRadiansPerDegree * turns.uniform(-1.0, 1.0);
        FrameTruth& t = truths[k];
        t.scale = scale;
        t.rotation = angle;
        // The centre stays where it is, before the jitter.
        if (angle == 0.0) {
            // Solves scale * centre + shift = centre: with centre 50 and scale 0.8 the shift is
            // 10.
            t.shiftX = centreX * (1.0 - scale);
            t.shiftY = centreY * (1.0 - scale);
        } else {
            // Needs the shift of t still to be zero, so that this is the centre after rotation and
            // scale alone; what it moved by is then taken back.
            const cv::Vec2d centre = frameToFrameZero(t) * cv::Vec3d(centreX, centreY, 1.0);
            t.shiftX = centreX - centre[0];
            t.shiftY = centreY - centre[1];
        }
        // Added after the centre is placed, since the lines above assign the shift. Both draws are
        // made even when the jitter is 0, x before y.
        t.shiftX += s.shiftJitter * rng.gaussian();
        t.shiftY += s.shiftJitter * rng.gaussian();
    }
    // A drifted frame's pixel p, as a slipped one's, shows the point that p + k drift showed.
    for (int k = 1; k < s.frames && (s.drift.x != 0.0 || s.drift.y != 0.0); ++k) {
        // The third coordinate 0 applies rotation and scale but not the shift, turning a
        // displacement in the frame's pixels into one in frame 0's. At scale 0.5, a drift of (4,
        // 0) moves frame 3 by (6, 0).
        const cv::Vec2d moved = frameToFrameZero(truths[k]) * cv::Vec3d(k * s.drift.x, k * s.drift.y, 0.0);
        truths[k].shiftX += moved[0];
        truths[k].shiftY += moved[1];
    }
    // A slipped frame's pixel p shows the point that p + slipShift showed.
    for (const int k : s.slippedFrames) {
        // Also reaches frame 0 when it is listed, which is the case focusStackTruths corrects for.
        // A frame listed twice is moved twice.
        const cv::Vec2d moved = frameToFrameZero(truths[k]) * cv::Vec3d(s.slipShift.x, s.slipShift.y, 0.0);
        truths[k].shiftX += moved[0];
        truths[k].shiftY += moved[1];
    }
    return truths;
}

std::vector<FrameTruth> focusStackTruths(const FocusStackSettings& settings) {
    std::vector<FrameTruth> truths = drawnTruths(settings);
    if (!slipped(settings, 0)) return truths;
    // Frame 0 drawn moved by a shift alone: every frame onto it, that shift taken off.
    const FrameTruth zero = truths.front();
    // Subtracting is enough because frame 0 has neither scale nor rotation of its own. zero has to
    // be a copy: the first pass clears the shift of truths.front(), and a reference would then
    // leave the other frames unmoved.
    for (FrameTruth& t : truths) {
        t.shiftX -= zero.shiftX;
        t.shiftY -= zero.shiftY;
    }
    return truths;
}

// ---------------------------------------------------------------------------- the truth file

void writeTruthFile(const std::string& path, const std::vector<FrameTruth>& truths) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path);
    // The rotation column only for stacks that turn, so that other truth files stay as they were.
    const bool turns = std::any_of(truths.begin(), truths.end(), [](const FrameTruth& t) { return t.rotation != 0.0; });
    for (std::size_t k = 0; k < truths.size(); ++k) {
        // Seventeen significant digits let readTruthFile get back exactly the same doubles.
        std::fprintf(file, "%zu %.17g %.17g %.17g", k, truths[k].scale, truths[k].shiftX, truths[k].shiftY);
        if (turns) std::fprintf(file, " %.17g", truths[k].rotation);
        std::fprintf(file, "\n");
    }
    // Output is buffered, so a failed write, as on a full disk, may show only when closing flushes
    // it.
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

std::vector<FrameTruth> readTruthFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::vector<FrameTruth> truths;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines are skipped, and the carriage return counts as blank so that files with
        // Windows line ends read the same.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        std::size_t index = 0;
        FrameTruth truth;
        std::string rotation, rest;
        bool valid = static_cast<bool>(fields >> index >> truth.scale >> truth.shiftX >> truth.shiftY);
        if (valid && (fields >> rotation)) {  // optional fifth column
            std::size_t used = 0;
            try {
                // used receives the number of characters converted: for "0.1x" it is 3 of 4, and
                // the line is refused below. If stod throws, used is set to 0, which cannot match
                // the size of a field that was read.
                truth.rotation = std::stod(rotation, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            valid = used == rotation.size() && !(fields >> rest);
        }
        // The index must equal the number of truths read so far, so the frames have to start at 0
        // and follow each other without gaps or repeats.
        if (!valid || index != truths.size())
            throw std::runtime_error(path + ": malformed line " + std::to_string(truths.size() + 1));
        truths.push_back(truth);
    }
    return truths;
}

// ---------------------------------------------------------------------------- measures against the truth

FrameTruth closestScaleShift(const FrameTruth& truth, cv::Size size) {
    if (truth.rotation == 0.0) return truth;
    // Both axes stretch by scale * cos(rotation); the centre goes where the truth puts it.
    const double c = std::cos(truth.rotation) * truth.scale, sn = std::sin(truth.rotation) * truth.scale;
    const double cx = (size.width - 1) * 0.5, cy = (size.height - 1) * 0.5;
    FrameTruth fit;
    fit.scale = c;
    // At the centre the rotation adds -sn * cy to x and sn * cx to y, which a map without rotation
    // must carry in its shift. With cx = cy = 50 and sn = 0.02, shiftX loses 1 and shiftY gains 1.
    fit.shiftX = truth.shiftX - sn * cy;
    fit.shiftY = truth.shiftY + sn * cx;
    return fit;
}

// The result maps a pixel of the resized frame onto the full-size frame 0. Pixel centres lie at
// whole numbers, so a frame halved by factor 0.5 has c = 0.5: its pixel 0 covers pixels 0 and 1,
// whose middle is 0.5, and its pixel 3 lies at 6.5.
FrameTruth resizedFrameTruth(const FrameTruth& truth, double factor) {
    if (!(factor > 0.0)) throw std::invalid_argument("a frame can only be resized by a positive factor");
    // p / factor + (c, c) with c = 0.5 / factor - 0.5, then the frame's own map.
    const double c = 0.5 / factor - 0.5;
    const cv::Vec2d offset = frameToFrameZero(truth) * cv::Vec3d(c, c, 1.0);
    return {truth.scale / factor, offset[0], offset[1], truth.rotation};
}

// Takes estimated as a map from the frame to frame 0 and returns the worst error over the four
// corners, in pixels of frame 0. The inverse finds the frame pixel that would be put at a corner,
// and the truth tells which point that pixel really shows. With an identity truth and an estimated
// shift of (3, 4), corner (0, 0) shows (-3, -4), an error of 5.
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

// A fixed pattern without random draws, repeating every 12 frames: odd k scales by 1.005 and even
// k by 0.995 about the centre, then each axis moves 6 pixels one way or the other. Frame 3 gets
// 1.005 and (6, 6); frame 0 is moved too, by 0.995 and (6, -6).
cv::Matx23d knownFrameMotion(int k, cv::Size size) {
    const double s = 1.0 + (k % 2 ? 0.005 : -0.005);
    const double dx = k % 3 == 0 ? 6.0 : -6.0, dy = (k / 2) % 2 ? 6.0 : -6.0;
    const double cx = (size.width - 1) * 0.5, cy = (size.height - 1) * 0.5;
    return {s, 0.0, cx - s * cx + dx, 0.0, s, cy - s * cy + dy};
}

// Largest distance over the corners between motion followed by moved, and plain alone. If motion
// shifts x by 6, moved shifts it by -6 and plain is the identity, the result is 0. Only the
// diagonal and shift terms are read, so the matrices must have no rotation or shear.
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
