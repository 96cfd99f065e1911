// SPDX-License-Identifier: Apache-2.0
// The warning about a crop to the common area that is not applied: the aligned frames share no
// pixel, or too small a part of the reference's frame for a crop.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

// area: what the aligned frames cover in common, in the frame of a reference of that size.
std::string commonAreaWarning(const cv::Rect& area, cv::Size reference);

}  // namespace stackalign
