// Reading one input image for the run, with the faults the decoder does not report: a header
// that the decoder refuses by throwing, and a JPEG file that ends before its end-of-image
// marker (it decodes without error, its missing part filled with grey).
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

// The image as loadImage decodes it; empty also when the decoder throws on the file.
cv::Mat readInputImage(const std::string& name);

// True for a file that starts as a JPEG stream but ends before its end-of-image marker.
// Data after the marker (camera trailers) does not count; any other file gives false.
bool isTruncatedJpeg(const std::string& name);

}  // namespace stackalign
