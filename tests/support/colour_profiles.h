// SPDX-License-Identifier: Apache-2.0
// Test support: ICC profiles that Debian ships (colord-data), and image files that embed one,
// made without the tool's own code: the profile is spliced into an encoded JPEG or PNG as the
// format lays it out, or written with libtiff, and read back from a TIFF with libtiff.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace testsupport {

// The bytes of /usr/share/color/icc/colord/NAME.icc, e.g. "AdobeRGB1998" or "ProPhotoRGB".
std::string shippedProfile(const std::string& name);

// An encoded JPEG with the profile in APP2 segments of at most chunk profile bytes each, put
// right after the start-of-image marker.
std::string withJpegProfile(const std::string& jpeg, const std::string& profile, std::size_t chunk = 65519);

// An encoded PNG with the profile in an iCCP chunk right after the header chunk.
std::string withPngProfile(const std::string& png, const std::string& profile);

// An 8-bit BGR image written as an uncompressed RGB TIFF with the profile in its ICC tag (no
// tag for an empty profile).
void writeTiffWithProfile(const std::filesystem::path& path, const cv::Mat& image, const std::string& profile);

// Embeds the profile in the image file at path (.jpg, .png or .tif) the way its format keeps it.
void embedProfile(const std::filesystem::path& path, const std::string& profile);

// What a TIFF file's first image holds.
struct TiffFacts {
    bool opened = false;
    std::string profile;  // empty when the ICC tag is missing
    int compression = 0;
};
TiffFacts tiffFacts(const std::filesystem::path& path);

}  // namespace testsupport
