// SPDX-License-Identifier: Apache-2.0
// Synthetic focus stacks with known geometry: a textured scene with a depth map, seen by
// frames whose magnification drifts and whose focal plane sweeps through the depth, so that
// defocus varies across each frame and along the stack, plus small random shifts and noise.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace synth {

// Where the pixel p of frame k lies in frame 0: scale * R(rotation) p + (shiftX, shiftY), with
// R the rotation by `rotation` radians (counter-clockwise in image coordinates, y down).
struct FrameTruth {
    double scale = 1.0;
    double shiftX = 0.0;
    double shiftY = 0.0;
    double rotation = 0.0;
};

struct FocusStackSettings {
    int width = 640;
    int height = 480;
    int frames = 5;
    double magnificationPerFrame = 0.003;  // frame k shows the scene (1 + m)^k times larger
    double shiftJitter = 1.0;              // random shift per frame, pixels (standard deviation)
    bool defocus = true;                   // focal plane sweeps through the depth map
    double maxBlurSigma = 3.0;             // blur at the far end of the depth range
    double noiseSigma = 2.0;               // grey levels
    bool grey = false;                     // one channel instead of three
    unsigned seed = 1;
    // Harder stacks, all off by default (a stack without them is drawn exactly as before):
    double magnificationJitter = 0.0;  // each step's magnification varies by up to this, either way
    double rotationPerFrame = 0.0;     // degrees: each step turns by up to this, either way
    double flicker = 0.0;              // frames after the first are up to this much brighter or darker
    bool focusJumps = false;           // focal planes in random order instead of a sweep
    double contrast = 1.0;             // the scene's contrast about mid grey
    double brightness = 1.0;           // the scene's brightness
    // A near layer that moves differently from the rest, as the near part of a tall subject
    // does when the focus moves: where the depth map lies below layerDepth, the scene is
    // magnified by (1 + layerMagnification)^k more in frame k than the far part around it,
    // about the centre of frame 0. The truths stay the far part's. Off at 0.
    double layerMagnification = 0.0;
    double layerDepth = 0.5;  // the near layer's edge in the depth map's range [0, 1]
    // Deeper frames, off by default: 16-bit samples (the scene's levels widened by 257, grey
    // levels and noise still counted in 255ths), and a smooth ramp added to the scene, this many
    // grey levels darker at the left edge of frame 0 than at its right, rising evenly between.
    bool sixteenBit = false;
    double gradient = 0.0;
    // Frames that slipped and fell far out of focus, as when a slide under a microscope moves
    // between two sweeps of the focus, off while the list is empty: each frame listed is blurred
    // by a Gaussian of slipBlur pixels on top of its defocus and shows the scene moved by
    // slipShift (its pixel p shows what it would show at p + slipShift unmoved). The truths are
    // taken onto frame 0 as it is drawn: moved as well when it is listed.
    std::vector<int> slippedFrames;
    double slipBlur = 0.0;
    cv::Point2d slipShift;
    // Brightness that varies across the frame, off by default. Vignetting that grows as the focus
    // moves: frame k's corners are vignetting * k / (frames - 1) darker than its centre, falling
    // off from the centre as the cos^4 law of a lens does (frame 0 has none). And a tilt of each
    // frame's brightness after the first, from top to bottom: from 1 - t/2 at the top row to
    // 1 + t/2 at the bottom, t drawn per frame within +-tilt (on top of the flicker's gain).
    double vignetting = 0.0;
    double tilt = 0.0;
    // A static overlay burnt into every frame at the same pixels, as a microscope camera stamps
    // it after the exposure, off by default: a date stamp and a scale bar on dark boxes in the
    // lower corners, together 6% of the frame (overlayMask). The truths are the scene's.
    bool overlay = false;
    // A steady drift, off at (0, 0): frame k shows the scene moved by k times drift on top of its
    // jitter (its pixel p shows what it would show at p + k drift undrifted), as a stage that
    // creeps along between shots does.
    cv::Point2d drift;
    // A periodic subject, off at 0: a checkerboard of this period (frame-0 pixels; squares of half
    // of it, levels 48 and 208 in every channel) in place of the texture over checkerShare of
    // frame 0 (in broad random patches), as a circuit board, a fabric or a sensor grid shows.
    int checkerPeriod = 0;
    double checkerShare = 0.6;
};

// Stacks with large steps, as tests and benchmarks use them: magnification steps of up to 2.5%
// either way, shifts that differ between neighbours by about 3% of the width (up to 5% and
// more), flicker of 15%, focal planes in random order.
FocusStackSettings largeStepStack(int width, int height, int frames, unsigned seed);

// The true transforms of every frame, frame 0 being the identity. Frame k is magnified by
// (1 + m)^k (with a magnification jitter, each step varies and turns back when the total would
// pass 30% either way) about the image centre ((width - 1) / 2, (height - 1) / 2), turned by
// the sum of its rotation steps, and then shifted by a random jitter (and by slipShift when it
// slipped, the whole stack re-based when frame 0 did). Throws std::invalid_argument for
// settings that cannot be rendered.
std::vector<FrameTruth> focusStackTruths(const FocusStackSettings& settings);

// The depth of every pixel of frame 0 (CV_32F, in [0, 1]). Frame k is sharp where the depth
// equals its focal plane, k / (frames - 1) (or a random plane when focal planes jump), and
// blurred by maxBlurSigma * |depth - plane|. With a near layer, frame k's depth is the near
// layer's where that covers the frame, and the near layer is where this map lies below
// layerDepth in frame 0.
cv::Mat focusStackDepthMap(const FocusStackSettings& settings);

// Renders frame k (8-bit BGR, or grey when settings.grey; 16-bit when settings.sixteenBit).
cv::Mat renderFocusFrame(const FocusStackSettings& settings, int k);

struct FocusStack {
    std::vector<cv::Mat> frames;
    std::vector<FrameTruth> truths;
};
FocusStack generateFocusStack(const FocusStackSettings& settings);

// White (255) where a frame shows the scene, black (0) over the overlay's boxes: an 8-bit mask
// of the frames' size that tells an aligner where to look. All white without an overlay.
cv::Mat overlayMask(const FocusStackSettings& settings);

// Renders and writes the frames one at a time as directory/frame_0000<extension> ...,
// and the truths as directory/truth.txt (with an overlay, its overlayMask as
// directory/overlay_mask.png too). Returns the frame paths in stack order.
// Creates the directory when missing; throws std::runtime_error when a file cannot be written.
std::vector<std::string> writeFocusStack(const FocusStackSettings& settings,
                                         const std::string& directory,
                                         const std::string& extension = ".jpg",
                                         int jpegQuality = 95);

// Reads a truth.txt written by writeFocusStack; throws std::runtime_error when it is missing
// or malformed.
std::vector<FrameTruth> readTruthFile(const std::string& path);

// The truth of a frame once it is resized by factor as cv::resize resizes it, the pixel centres
// kept in place: pixel p of the resized frame lies at (p + 0.5) / factor - 0.5 of the frame.
FrameTruth resizedFrameTruth(const FrameTruth& truth, double factor);

// Largest distance, over the four corners c of frame 0, between c and where the aligned
// output shows the scene point of c: truth(estimated^-1(c)). estimated is a 2x3 map of
// frame k onto frame 0, as the aligner uses it.
double cornerError(const FrameTruth& truth, const cv::Mat& estimated, cv::Size frameSize);

// The scale and shift closest to a frame's truth over a frame of `size` (least squares): the
// best that an aligner of that model can do for a frame that also turned. A truth without
// rotation is its own closest.
FrameTruth closestScaleShift(const FrameTruth& truth, cv::Size size);

// A known motion to add to frame k (k >= 1) of any stack, as a slightly different framing of the
// same scene would: a scale of 1 +- 0.5% about the centre and a shift of +-6 px in each
// direction, varying with k. Maps the frame's pixels onto the moved frame's (2x3, forward).
cv::Matx23d knownFrameMotion(int k, cv::Size size);

// Largest distance, over the corners of a frame of `size`, between where `moved` (the transform
// estimated for the frame after motion was added to it) puts them once motion is applied first,
// and where `plain` (the transform estimated for the frame as it was) puts them.
double movedCornerDistance(const cv::Mat& moved, const cv::Matx23d& motion, const cv::Mat& plain, cv::Size size);

}  // namespace synth
