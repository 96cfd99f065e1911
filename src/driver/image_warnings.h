// SPDX-License-Identifier: Apache-2.0
// The warnings about what reading an input found: a file decoded only in part or with the
// decoder's complaints, a colour profile or camera metadata left out as unsound, a frame too
// large for frame 0's working scale worked on reduced, and frames that take more memory than the
// budget. Worded here, with names and the decoder's text escaped as in every console line.
#pragma once

#include "image_reading.h"

#include <cstddef>
#include <string>
#include <vector>

namespace stackalign {

// The warning for an image that was decoded with complaints.
std::string describeDamage(const std::string& name, const InputImage& input);

// The warning for an image whose colour profile is left out as unsound.
std::string describeUnsoundProfile(const std::string& name, const InputImage& input);

// The warning for an image whose EXIF data, or part of it, its output cannot carry soundly.
std::string describeLeftOutCameraMetadata(const std::string& name, const InputImage& input);

// The warning for a frame worked on from a copy reduced to the size `worked`.
std::string describeReducedFrame(const std::string& name, cv::Size decoded, cv::Size worked,
                                 const std::string& firstName, cv::Size first);

// The warning, once for the run, about the frames whose work alone takes more than the memory
// budget (per image, about what it takes; a frame under 64 MiB is not named); empty when none.
std::string describeFramesBeyondBudget(const std::vector<std::string>& names, const std::vector<std::size_t>& workBytes,
                                       std::size_t budget);

}  // namespace stackalign
