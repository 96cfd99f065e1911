// SPDX-License-Identifier: Apache-2.0
// Rendering one frame of a synthetic focus stack from its scene, a band of rows at a time:
// resampled with the frame's exact transform (and its near layer's over it), then defocused,
// brightened and given noise.
#pragma once

#include "synth_scene.h"

#include <opencv2/core.hpp>

#include <vector>

namespace synth {

// A frame's brightness against frame 0: a gain, and what varies across the frame.
struct FrameBrightness {
    float gain = 1.0f;
    double tilt = 0.0;        // from 1 - tilt / 2 at the top row to 1 + tilt / 2 at the bottom
    double vignetting = 0.0;  // the corners this much darker than the centre
    bool variesAcross() const { return tilt != 0.0 || vignetting != 0.0; }
};

struct FrameJob {
    const Scene& scene;
    const FocusStackSettings& settings;
    FrameTruth truth;
    int index;
    FrameBrightness brightness;
};

// Buffers kept from band to band and frame to frame: fresh large allocations cost more than
// the rendering itself. Bands use views of them; they only ever grow.
struct Workspace {
    cv::Mat resampledRows;  // the scene rows a band needs, resampled horizontally
    cv::Mat padded;         // the band resampled from the scene, with its blur padding
    std::vector<cv::Mat> levels;
    cv::Mat position;
    cv::Mat nearLayer;  // the near layer's band, like padded, and its depth and cover
    cv::Mat nearDepth;
    cv::Mat nearCover;
};

// A view of `size` and `type` at the top left of buffer, which grows when it is too small.
cv::Mat bufferView(cv::Mat& buffer, cv::Size size, int type);

// Renders the frame into frame, which keeps its buffer when it already has the right size.
void renderFrame(const FrameJob& job, Workspace& work, cv::Mat& frame);

// Throws std::out_of_range when k is not a frame of the stack.
void checkFrameIndex(const FocusStackSettings& s, int k);

}  // namespace synth
