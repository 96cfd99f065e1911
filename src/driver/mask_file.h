// SPDX-License-Identifier: Apache-2.0
// The mask that STACKALIGN_MASK names, relative to the directory the run starts in: read by
// imagefiles, checked against the frames it is applied to, and what goes wrong with it worded for
// the console.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace stackalign {

// Reads the mask that path names. Returns the usage error ("STACKALIGN_MASK: 'FILE' ...") or an
// empty string, mask then filled (CV_8U, 255 where the estimation may look).
std::string readMaskFile(const std::string& path, cv::Mat& mask);

// The mask is applied to every frame in the frame's own pixels, resized to its size: the usage
// error naming the first frame of `sizes` whose proportions it does not have (resized to the
// frame's width, its height more than a pixel off, or the other way round), or an empty string.
std::string maskMisfit(const cv::Mat& mask, const std::vector<cv::Size>& sizes, const std::vector<std::string>& names,
                       const std::string& path);

}  // namespace stackalign
