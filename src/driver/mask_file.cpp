// SPDX-License-Identifier: Apache-2.0
#include "mask_file.h"

#include "console.h"
#include "environment_settings.h"
#include "mask_reading.h"

#include <cmath>

namespace stackalign {

namespace {

// Puts the variable's name before the message, so the user sees which setting is at fault.
std::string maskError(const std::string& message) { return std::string(kMaskVariable) + ": " + message; }

std::string sizeText(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// Whether a mask of this size, resized to the frame's width (or height), comes within a pixel of
// the frame's other side.
bool sameProportions(cv::Size mask, cv::Size frame) {
    // Both directions are needed. For a 1500x1000 mask and a 6000x4001 frame, the height by width
    // is 4000, one pixel off and accepted, but the width by height is 6001.5, off by 1.5, so the
    // mask is refused. The casts make the products doubles, which large sizes cannot overflow as
    // they could an int.
    constexpr double kWithin = 1.0;
    const double byWidth = static_cast<double>(mask.height) * frame.width / mask.width;
    const double byHeight = static_cast<double>(mask.width) * frame.height / mask.height;
    return std::abs(byWidth - frame.height) <= kWithin && std::abs(byHeight - frame.width) <= kWithin;
}

}  // namespace

std::string readMaskFile(const std::string& path, cv::Mat& mask) {
    const MaskImage read = readMaskImage(path);
    switch (read.problem) {
    case MaskImage::Problem::None: break;
    case MaskImage::Problem::NotOpened: return maskError(quoted(path) + " cannot be read: " + read.reason);
    case MaskImage::Problem::NotAnImage: return maskError(quoted(path) + " is not an image that can be read");
    case MaskImage::Problem::Truncated: return maskError(quoted(path) + " is truncated");
    case MaskImage::Problem::Damaged: return maskError(quoted(path) + " is damaged (" + escaped(read.reason) + ")");
    }
    // Reached when no problem was found; on every error above, the caller's mask is left as it
    // was.
    mask = read.mask;
    return {};
}

std::string maskMisfit(const cv::Mat& mask, const std::vector<cv::Size>& sizes, const std::vector<std::string>& names,
                       const std::string& path) {
    // Stops at the first frame that does not fit. sizes and names share their index, and with no
    // frames there is no misfit.
    for (std::size_t k = 0; k < sizes.size(); ++k)
        if (!sameProportions(mask.size(), sizes[k]))
            return maskError(quoted(path) + " is " + sizeText(mask.size()) + ", not of the proportions of " +
                             quoted(names.at(k)) + " (" + sizeText(sizes[k]) + ")");
    return {};
}

}  // namespace stackalign
