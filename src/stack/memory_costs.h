// SPDX-License-Identifier: Apache-2.0
// What the stack's work on one frame takes of the memory budget at once, from the sizes that
// the headers declare, before anything is decoded: reading a frame (its decoding, the reduced
// copy of a frame too large for frame 0's working scale, its working image and key points), and
// warping and writing one (its output beside its full image, and the full image decoded again
// when it was not kept).
#pragma once

#include "image_reading.h"
#include "types.h"

#include <opencv2/core.hpp>

#include <cstddef>

namespace stackalign {

// Each is the most that one step of the work holds at once: the decoder lets go of its own
// buffers before the frame is reduced, the reduction lets go of the decoded frame before the
// working image is made, and a frame is warped once it is decoded.

// Reading the frame whose header gave cost: decoding it, reducing it when it is too large for
// frame 0's working scale (first: frame 0's size; empty when unknown) and making its working
// image, key points and descriptors.
std::size_t readingBytes(const DecodingCost& cost, cv::Size first, SampleDepth depth);

// Warping a frame kept in memory onto frame 0 (of size reference) and writing it.
std::size_t writingBytes(cv::Size reference, SampleDepth depth);

// The same for a frame decoded again for it, whose header gave cost.
std::size_t writingBytes(const DecodingCost& cost, cv::Size reference, SampleDepth depth);

// Frame 0's size as a header declares it: empty unless both sides are given.
cv::Size declaredSize(const DecodingCost& cost);

}  // namespace stackalign
