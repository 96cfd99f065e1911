// SPDX-License-Identifier: Apache-2.0
// Decoding a TIFF file with the TIFF library directly, no allocation of its above a limit: for
// files whose metadata the image reader would read whole however large it claims to be (such a
// tag is left out, and the pixels are decoded as the library's RGBA interface gives them), and
// for files of floating-point samples, most of whose layouts the image reader refuses.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>

namespace stackalign {

// The first image of the file in 8-bit BGR; empty when it cannot be decoded. The library's
// complaints about the pixel data reach the thread's DecoderMessages; those about the
// directory, where the oversized tag is, do not.
cv::Mat loadTiffWithinLimit(const std::string& name, std::size_t largestAllocation);

// The first image of a file of 16-bit (half), 32-bit or 64-bit IEEE floating-point samples, grey
// (with or without alpha) or RGB (with or without alpha), in strips or tiles, its planes
// interleaved or apart: intensities 0 to 1 (clamped to them: see clampIntensities) spread over 0
// to 255 (or over 0 to 65535 when sixteenBit), alpha dropped, in BGR. Empty when it is not such a
// file or its data cannot be decoded.
cv::Mat loadFloatTiff(const std::string& name, std::size_t largestAllocation, bool sixteenBit = false);

}  // namespace stackalign
