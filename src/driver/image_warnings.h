// SPDX-License-Identifier: Apache-2.0
// The warnings about what reading an input found: a file decoded only in part or with the
// decoder's complaints, and a colour profile or camera metadata left out as unsound. Worded
// here, with names and the decoder's text escaped as in every console line.
#pragma once

#include "image_reading.h"

#include <string>

namespace stackalign {

// The warning for an image that was decoded with complaints.
std::string describeDamage(const std::string& name, const InputImage& input);

// The warning for an image whose colour profile is left out as unsound.
std::string describeUnsoundProfile(const std::string& name, const InputImage& input);

// The warning for an image whose EXIF data, or part of it, its output cannot carry soundly.
std::string describeLeftOutCameraMetadata(const std::string& name, const InputImage& input);

}  // namespace stackalign
