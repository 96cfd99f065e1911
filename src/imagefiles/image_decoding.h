// SPDX-License-Identifier: Apache-2.0
// Decoding an image file with the image reader into the 8-bit, three-channel BGR that the run
// works on, for files of integer samples and for files of floating-point samples.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

// Decodes one image file into 8-bit, three-channel BGR; empty when it cannot be read.
cv::Mat loadImage(const std::string& name);

// Decodes a file of floating-point samples (intensities 0 to 1) into 8-bit, three-channel BGR,
// 0 to 1 spread over 0 to 255 as 16-bit samples are spread by loadImage; empty when unreadable.
cv::Mat loadFloatImage(const std::string& name);

}  // namespace stackalign
