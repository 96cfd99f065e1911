// SPDX-License-Identifier: Apache-2.0
// The texture of the synthetic scene: opaque shapes of every size from a few pixels up, and
// zero-mean noise at every octave, drawn onto an 8-bit canvas from random streams.
#pragma once

#include "synth_random.h"

#include <opencv2/core.hpp>

namespace synth {

// Discs, rotated rectangles, triangles and thick lines no larger than `largest` pixels.
void drawShapes(cv::Mat& canvas, SplitMix64 rng, double largest);

// Adds noise from single pixels to a few cells per image to every channel alike.
void addTexture(cv::Mat& canvas, SplitMix64 rng);

}  // namespace synth
