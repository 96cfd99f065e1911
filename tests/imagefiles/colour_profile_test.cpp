// SPDX-License-Identifier: Apache-2.0
// ICC colour profiles read from the headers of JPEG, PNG and TIFF inputs, byte for byte; none
// from files without one, of another format, or whose profile is not an RGB one or is damaged.
#include "colour_profile.h"
#include "colour_profiles.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::embedProfile;
using testsupport::shippedProfile;
using testsupport::TempDir;
using testsupport::withJpegProfile;
using testsupport::withPngProfile;
using testsupport::writeBytes;

// An ICC profile header keeps the four-letter signature of its data colour space in bytes 16 to
// 19.
constexpr std::size_t kColourSpaceOffset = 16;

// Encodes in memory, so that a case can splice a profile into the bytes or cut them short before
// they reach the disk.
std::string encoded(const cv::Mat& image, const std::string& extension) {
    std::vector<unsigned char> bytes;
    cv::imencode(extension, image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The image is written first because the profile is put into the finished file; an empty profile
// leaves the encoder's file as it is, which makes the "without" cases.
void writeWithProfile(const fs::path& path, const cv::Mat& image, const std::string& profile) {
    cv::imwrite(path.string(), image);
    if (!profile.empty()) embedProfile(path, profile);
}

// The PNG with its profile chunk's checksum made wrong (the chunk follows the header chunk).
std::string withBadProfileChecksum(const std::string& png) {
    // Offset 33, where the second chunk's length field starts: the header chunk takes 4 bytes of
    // length, 4 of type, 13 of data and 4 of checksum.
    constexpr std::size_t kProfileChunk = 8 + 25;  // signature, header chunk
    std::size_t length = 0;
    // PNG lengths are big-endian: bytes 0, 0, 2, 48 give 2 * 256 + 48 = 560. Without the cast, a
    // byte above 127 could be sign-extended and spoil the sum.
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[kProfileChunk + i]);
    // Without this check, a PNG lacking the profile would also read as having none, and the case
    // would pass without testing the checksum.
    if (png.compare(kProfileChunk + 4, 4, "iCCP") != 0) throw std::runtime_error("no profile chunk");
    std::string damaged = png;
    // The checksum follows the length, the type and the data, so a length of 560 puts its first
    // byte at 33 + 8 + 560 = 601. One flipped bit there leaves the profile itself intact.
    damaged[kProfileChunk + 8 + length] ^= 0x01;
    return damaged;
}

TEST(ColourProfile, ReadFromTheHeaderOfEachFormat) {
    const std::string adobe = shippedProfile("AdobeRGB1998");
    const std::string proPhoto = shippedProfile("ProPhotoRGB");
    std::string grey = adobe;
    // Four bytes replace four, so the profile's length still holds and only its colour space
    // differs.
    grey.replace(kColourSpaceOffset, 4, "GRAY");
    const cv::Mat image = testsupport::texturedImage({64, 48}, 3);
    const std::string jpeg = encoded(image, ".jpg");
    const struct {
        const char* what;
        const char* file;
        std::function<void(const fs::path&)> make;
        // What the reader must return; empty where it must find no usable profile.
        std::string profile;
    } table[] = {
        {"JPEG, one segment", "p.jpg", [&](const fs::path& p) { writeBytes(p, withJpegProfile(jpeg, adobe)); }, adobe},
        {"JPEG, in segments of 1000 bytes", "p.jpg",
         [&](const fs::path& p) { writeBytes(p, withJpegProfile(jpeg, proPhoto, 1000)); }, proPhoto},
        {"PNG", "p.png", [&](const fs::path& p) { writeWithProfile(p, image, proPhoto); }, proPhoto},
        {"PNG whose profile chunk fails its checksum", "p.png",
         [&](const fs::path& p) { writeBytes(p, withBadProfileChecksum(withPngProfile(encoded(image, ".png"), adobe))); },
         ""},
        {"TIFF", "p.tif", [&](const fs::path& p) { writeWithProfile(p, image, adobe); }, adobe},
        {"JPEG without", "p.jpg", [&](const fs::path& p) { writeWithProfile(p, image, ""); }, ""},
        {"PNG without", "p.png", [&](const fs::path& p) { writeWithProfile(p, image, ""); }, ""},
        {"TIFF without", "p.tif", [&](const fs::path& p) { writeWithProfile(p, image, ""); }, ""},
        {"BMP", "p.bmp", [&](const fs::path& p) { cv::imwrite(p.string(), image); }, ""},
        {"profile of grey data", "p.jpg", [&](const fs::path& p) { writeBytes(p, withJpegProfile(jpeg, grey)); }, ""},
        {"JPEG cut inside its header", "p.jpg",
         [&](const fs::path& p) { writeBytes(p, withJpegProfile(jpeg, adobe).substr(0, 1000)); }, ""},
        {"PNG cut inside its header", "p.png",
         [&](const fs::path& p) { writeBytes(p, withPngProfile(encoded(image, ".png"), adobe).substr(0, 60)); }, ""},
        {"TIFF header only", "p.tif", [&](const fs::path& p) { writeBytes(p, std::string("II*\0", 4)); }, ""},
        {"empty file", "p.jpg", [&](const fs::path& p) { writeBytes(p, ""); }, ""},
        {"missing file", "p.jpg", [](const fs::path&) {}, ""},
    };
    for (const auto& c : table) {
        // A fresh directory for each case, since file names repeat and "missing file" must find
        // nothing left by an earlier one.
        TempDir dir;
        c.make(dir / c.file);
        // Damaged and missing files must give their empty result without a word on stderr.
        testing::internal::CaptureStderr();
        const std::string profile = readColourProfile((dir / c.file).string());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        // Compared inside EXPECT_TRUE so that a failure prints the size, not the binary profiles.
        EXPECT_TRUE(profile == c.profile) << c.what << ": " << profile.size() << " bytes";
    }
}

}  // namespace
}  // namespace stackalign
