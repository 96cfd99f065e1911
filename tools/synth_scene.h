// SPDX-License-Identifier: Apache-2.0
// The scene of a synthetic focus stack: one textured image and a smooth depth map, large enough
// that every frame, wherever its motion takes it, is resampled from inside them.
#pragma once

#include "focus_stack_generator.h"

#include <opencv2/core.hpp>

#include <vector>

namespace synth {

constexpr int kDepthStep = 8;  // frame pixels between samples of the depth map

// Frame-0 point (x, y) lies at pixel (x + margin, y + margin) of image and at
// ((x + margin) / kDepthStep, (y + margin) / kDepthStep) of depth.
struct Scene {
    cv::Mat image;
    cv::Mat depth;  // CV_32F in [0, 1]
    int margin = 0;
};

// The scene that the frames of these truths are resampled from.
Scene renderScene(const FocusStackSettings& s, const std::vector<FrameTruth>& truths);

// Where pixel (0, 0) of a block whose top left is frame pixel origin lies in the scene image;
// pixel (u, v) of the block lies scale * R * (u, v) further.
cv::Point2d sceneOffset(const FrameTruth& t, cv::Point origin, int margin);

// The map of block pixels onto scene pixels, each divided by `unit`.
cv::Matx23d blockToScene(const FrameTruth& t, cv::Point origin, int margin, double unit);

// The depth under every pixel of a block (depth's size) whose top left is frame pixel origin.
void sampleDepth(const Scene& scene, const FrameTruth& t, cv::Point origin, cv::Mat& depth);

// Whether the stack has a near layer that moves apart from the rest of the scene.
bool hasNearLayer(const FocusStackSettings& s);

// How much the near layer covers each pixel (CV_32F, 0 to 1) whose near-layer depth is given
// (cover may be a view of depth's size): all of it below layerDepth, none above, with a narrow
// soft edge between.
void nearLayerCover(const FocusStackSettings& s, const cv::Mat& depth, cv::Mat& cover);

}  // namespace synth
