// SPDX-License-Identifier: Apache-2.0
#include "common_area_warning.h"

#include "stack_alignment.h"

namespace stackalign {

namespace {

// Words why a crop was not applied, with one text for no overlap and another giving both sizes.
// The caller decides that a warning is due; the share is not checked here.
std::string sizeText(cv::Size size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

}  // namespace

std::string commonAreaWarning(const cv::Rect& area, cv::Size reference) {
    // Ties the fixed words "under a quarter" to the constant: changing the share stops the build
    // until the text follows.
    static_assert(kLeastCropShare == 0.25, "the words say a quarter");
    constexpr const char* kNotCropped = "; the outputs are not cropped";
    if (area.empty()) return std::string("the aligned frames have no area in common") + kNotCropped;
    return "the aligned frames have only " + sizeText(area.size()) +
           " px in common, under a quarter of the reference (" + sizeText(reference) + ")" + kNotCropped;
}

}  // namespace stackalign
