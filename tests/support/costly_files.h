// SPDX-License-Identifier: Apache-2.0
// Test support: sound files of a few kilobytes that decode to frames of many megapixels, as a
// user may be handed them: bilevel TIFF compressed with CCITT Group 4, and a JPEG whose data ends
// long before the frame its header declares.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>

namespace testsupport {

// A bilevel Group 4 TIFF of size, in one strip: squares of `block` pixels, black or white at
// random for the seed (a scene the key points find), or all white when block is 0.
void writeBilevelTiff(const std::filesystem::path& path, cv::Size size, int block = 0, unsigned seed = 1);

// A small JPEG whose frame header declares size; its data, a small image's, ends within the
// first row of blocks.
std::string truncatedJpegClaiming(cv::Size size);

}  // namespace testsupport
