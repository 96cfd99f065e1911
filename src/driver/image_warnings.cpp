// SPDX-License-Identifier: Apache-2.0
#include "image_warnings.h"

#include "colour_profile.h"
#include "console.h"

namespace stackalign {

std::string describeUnsoundProfile(const std::string& name, const InputImage& input) {
    const std::string bytes = std::to_string(input.unsoundProfileBytes) + " bytes";
    const std::string why = input.unsoundProfileBytes > kLargestColourProfile
                                ? "more than any real one (at most " + std::to_string(kLargestColourProfile >> 20) + " MiB)"
                                : "ending beyond the end of the file";
    return quoted(name) + " declares a colour profile of " + bytes + ", " + why +
           "; it is aligned, and its output is written without a profile";
}

std::string describeLeftOutCameraMetadata(const std::string& name, const InputImage& input) {
    return quoted(name) + " has EXIF data that its output cannot carry (" + escaped(input.cameraMetadataLeftOut) +
           "); it is aligned, and its output is written without " +
           (input.allCameraMetadataLeftOut ? "any EXIF data" : "that part");
}

std::string describeDamage(const std::string& name, const InputImage& input) {
    if (input.truncated) return quoted(name) + " is truncated; it is aligned as far as it could be decoded";
    return quoted(name) + " is damaged (" + escaped(input.messages.front()) +
           "); it is aligned as far as it could be decoded";
}

}  // namespace stackalign
