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

// The transforms the frames are drawn with, onto frame 0 as it would be drawn without a slip:
// the truths themselves unless frame 0 slipped.
std::vector<FrameTruth> drawnTruths(const FocusStackSettings& settings);

// Whether frame k is one of the slipped frames.
bool slipped(const FocusStackSettings& s, int k);

// The map of frame pixels onto frame-0 pixels: scale * R * p + shift.
cv::Matx23d frameToFrameZero(const FrameTruth& t);

// Where the pixel p of frame k's near layer lies in frame 0: the far part's point t(p),
// brought (1 + layerMagnification)^k times nearer the centre of frame 0.
FrameTruth nearLayerTruth(const FocusStackSettings& s, const FrameTruth& t, int k);

// Writes one line per frame: index, scale, shifts and, for stacks that turn, the rotation.
void writeTruthFile(const std::string& path, const std::vector<FrameTruth>& truths);

}  // namespace synth
