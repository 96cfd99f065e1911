// SPDX-License-Identifier: Apache-2.0
// Decoding a TIFF file with the TIFF library directly, no allocation of its above a limit, for
// files whose metadata the image reader would read whole however large it claims to be: such a
// tag is left out, and the pixels are decoded as the library's RGBA interface gives them.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>

namespace stackalign {

// The first image of the file in 8-bit BGR; empty when it cannot be decoded. The library's
// complaints about the pixel data reach the thread's DecoderMessages; those about the
// directory, where the oversized tag is, do not.
cv::Mat loadTiffWithinLimit(const std::string& name, std::size_t largestAllocation);

}  // namespace stackalign
