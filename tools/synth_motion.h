// SPDX-License-Identifier: Apache-2.0
// Motion of the synthetic focus stacks: the settings a stack can be drawn with, each frame's
// true transform (magnification steps, turns, shift jitter) and its near layer's, and the truth
// file that records the former.
#pragma once

#include "focus_stack_generator.h"

#include <string>
#include <vector>

namespace synth {

// Throws std::invalid_argument for settings that cannot be rendered.
void checkSettings(const FocusStackSettings& s);

// The map of frame pixels onto frame-0 pixels: scale * R * p + shift.
cv::Matx23d frameToFrameZero(const FrameTruth& t);

// Where the pixel p of frame k's near layer lies in frame 0: the far part's point t(p),
// brought (1 + layerMagnification)^k times nearer the centre of frame 0.
FrameTruth nearLayerTruth(const FocusStackSettings& s, const FrameTruth& t, int k);

// Writes one line per frame: index, scale, shifts and, for stacks that turn, the rotation.
void writeTruthFile(const std::string& path, const std::vector<FrameTruth>& truths);

}  // namespace synth
