// SPDX-License-Identifier: Apache-2.0
// Decoding an image file with the image reader into the 8-bit, three-channel BGR that the run
// works on, for files of integer samples and for files of floating-point samples; or, for runs
// at 16 bits, into three-channel BGR at the file's own depth.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

// Decodes one image file into 8-bit, three-channel BGR; empty when it cannot be read.
cv::Mat loadImage(const std::string& name);

// Decodes a file of floating-point samples (intensities 0 to 1, clamped to them) into 8-bit,
// three-channel BGR, 0 to 1 spread over 0 to 255 as 16-bit samples are spread by loadImage;
// empty when unreadable.
cv::Mat loadFloatImage(const std::string& name);

// Decodes one image file into three-channel BGR at its own depth: 8-bit files as loadImage
// decodes them, 16-bit integer samples as stored, floating-point samples (0 to 1, clamped to
// them) spread over 0 to 65535; other sample types as loadImage brings them to 8 bits. Empty when unreadable.
cv::Mat loadDeepImage(const std::string& name);

// Floating-point samples (32- or 64-bit) brought into 0 to 1 in place, as intensities: above 1
// and +Inf to 1 (white), below 0, -Inf and NaN to 0 (black). Converted to integers unclamped,
// +Inf, NaN and samples far above 1 would come out black.
void clampIntensities(cv::Mat& samples);

// A 16-bit image brought to 8 bits, each sample divided by 257 and rounded (so that 8-bit
// samples widened by 257 come back as they were); an 8-bit image as it is.
cv::Mat eightBitSamples(const cv::Mat& image);

}  // namespace stackalign
