// SPDX-License-Identifier: Apache-2.0
#include "image_warnings.h"

#include "colour_profile.h"
#include "console.h"

#include <algorithm>
#include <cstdio>

namespace stackalign {

namespace {

// Width comes first, as in "6000x4000".
std::string sizeText(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// Bytes in binary units, as the memory setting takes them: "1.5 GiB", "640 MiB".
std::string bytesText(std::size_t bytes) {
    // The factors are doubles so that the divisions below keep their fraction: 1610612736 bytes
    // give "1.5 GiB", 671088640 give "640 MiB".
    constexpr double kMebi = 1024.0 * 1024.0, kGibi = 1024.0 * kMebi;
    char text[32];
    if (static_cast<double>(bytes) >= kGibi) std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kGibi);
    else std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / kMebi);
    return text;
}

}  // namespace

std::string describeUnsoundProfile(const std::string& name, const InputImage& input) {
    const std::string bytes = std::to_string(input.unsoundProfileBytes) + " bytes";
    // The size limit is tested first, so a profile that is both too large and cut off is reported
    // as too large. The shift by 20 turns the limit from bytes into MiB.
    const std::string why = input.unsoundProfileBytes > kLargestColourProfile
                                ? "more than any real one (at most " + std::to_string(kLargestColourProfile >> 20) + " MiB)"
                                : "ending beyond the end of the file";
    return quoted(name) + " declares a colour profile of " + bytes + ", " + why +
           "; it is aligned, and its output is written without a profile";
}

// The text about what was left out goes through escaped() so that nothing in it can break the
// line. The flag decides whether the user reads that all EXIF data is gone or just a part.
std::string describeLeftOutCameraMetadata(const std::string& name, const InputImage& input) {
    return quoted(name) + " has EXIF data that its output cannot carry (" + escaped(input.cameraMetadataLeftOut) +
           "); it is aligned, and its output is written without " +
           (input.allCameraMetadataLeftOut ? "any EXIF data" : "that part");
}

std::string describeDamage(const std::string& name, const InputImage& input) {
    // Truncation is answered first and needs no decoder message. Past this line messages must hold
    // at least one entry, since front() on an empty list is undefined; further entries are not
    // shown.
    if (input.truncated) return quoted(name) + " is truncated; it is aligned as far as it could be decoded";
    return quoted(name) + " is damaged (" + escaped(input.messages.front()) +
           "); it is aligned as far as it could be decoded";
}

// Three sizes appear in the text: the frame as decoded, the reference frame that sets the scale,
// and the reduced copy that is really worked on.
std::string describeReducedFrame(const std::string& name, cv::Size decoded, cv::Size worked,
                                 const std::string& firstName, cv::Size first) {
    return quoted(name) + " (" + sizeText(decoded) + ") is too large to work on at the scale of " + quoted(firstName) +
           " (" + sizeText(first) + "): it is aligned and warped from a copy reduced to " + sizeText(worked) +
           ", with less of its detail";
}

// names and workBytes run in parallel, one entry per frame. With a budget of 1 GiB and frames of
// 2, 0.5 and 3 GiB, beyond holds indices 0 and 2, and the message names frame 2 "and 1 more frame"
// at up to about 3.0 GiB.
std::string describeFramesBeyondBudget(const std::vector<std::string>& names, const std::vector<std::size_t>& workBytes,
                                       std::size_t budget) {
    // Below this no machine that runs the tool misses the memory: a budget set lower (down to a
    // byte, to keep no image) simply works on one frame at a time.
    constexpr std::size_t kUnremarkableBytes = std::size_t{64} << 20;
    // Holds frame indices rather than sizes, so that the name can be looked up afterwards. A frame
    // of 40 MiB under a budget of 16 MiB is not entered, being below the unremarkable size.
    std::vector<std::size_t> beyond;
    for (std::size_t k = 0; k < workBytes.size(); ++k)
        if (workBytes[k] > budget && workBytes[k] > kUnremarkableBytes) beyond.push_back(k);
    // Must come before the search for the largest, whose result is dereferenced and would be the
    // end iterator for an empty list.
    if (beyond.empty()) return {};
    // The comparison looks up the bytes behind each index; among equals the earliest frame is
    // named.
    const std::size_t largest =
        *std::max_element(beyond.begin(), beyond.end(), [&](std::size_t a, std::size_t b) { return workBytes[a] < workBytes[b]; });
    const std::string limit = ", more than the memory budget of " + bytesText(budget);
    if (beyond.size() == 1)
        return quoted(names[largest]) + " takes about " + bytesText(workBytes[largest]) +
               " to read, or to warp and write" + limit + ": it is worked on alone, beyond the budget";
    // The named frame is not counted again, and a single further one takes the singular.
    const std::size_t more = beyond.size() - 1;
    return quoted(names[largest]) + " and " + std::to_string(more) + " more frame" + (more == 1 ? "" : "s") +
           " take up to about " + bytesText(workBytes[largest]) + " each to read, or to warp and write" + limit +
           ": each is worked on alone, beyond the budget";
}

}  // namespace stackalign
