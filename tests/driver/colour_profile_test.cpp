// SPDX-License-Identifier: Apache-2.0
// ICC colour profiles: read from JPEG, PNG and TIFF inputs, and carried byte for byte into each
// image's own output, with the pixels and the compression of an output without one.
#include "colour_profile.h"
#include "colour_profiles.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::shippedProfile;
using testsupport::TempDir;
using testsupport::tiffFacts;
using testsupport::withJpegProfile;
using testsupport::withPngProfile;
using testsupport::writeBytes;
using testsupport::writeTiffWithProfile;

// In an ICC header, bytes 16 to 19 hold the signature of the data's colour space, such as "RGB "
// or "GRAY".
constexpr std::size_t kColourSpaceOffset = 16;

// Encodes in memory, so that a test can alter the bytes before any file exists. The extension
// includes its dot and selects the codec.
std::string encoded(const cv::Mat& image, const std::string& extension) {
    std::vector<unsigned char> bytes;
    cv::imencode(extension, image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Embeds the profile in the image file at path the way its format keeps it.
void embedProfile(const fs::path& path, const std::string& profile) {
    const std::string extension = path.extension().string();
    // A TIFF is decoded and written anew with its profile, while the other formats have the
    // profile put into the bytes already encoded, without another round of compression.
    if (extension == ".tif") return writeTiffWithProfile(path, cv::imread(path.string()), profile);
    const std::string plain = readBytes(path);
    // Every extension other than .tif and .png is treated as JPEG here, so callers must pass only
    // those three formats.
    writeBytes(path, extension == ".png" ? withPngProfile(plain, profile) : withJpegProfile(plain, profile));
}

// The image must be on disk first, because embedProfile starts from the existing file. An empty
// profile leaves what OpenCV wrote.
void writeWithProfile(const fs::path& path, const cv::Mat& image, const std::string& profile) {
    cv::imwrite(path.string(), image);
    if (!profile.empty()) embedProfile(path, profile);
}

// The PNG with its profile chunk's checksum made wrong (the chunk follows the header chunk).
std::string withBadProfileChecksum(const std::string& png) {
    // The header chunk takes 25 bytes: 4 of length, 4 of type, 13 of data and 4 of checksum. The
    // next chunk therefore starts at byte 33.
    constexpr std::size_t kProfileChunk = 8 + 25;  // signature, header chunk
    std::size_t length = 0;
    // PNG lengths are big-endian: bytes 00 00 02 30 build up to 0x230, or 560. The cast keeps a
    // byte of 0x80 or more from being sign-extended and setting the higher bits.
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[kProfileChunk + i]);
    // The length is used as an index only once the type confirms that this is the profile chunk;
    // otherwise a checksum elsewhere would be damaged and the case would prove nothing.
    if (png.compare(kProfileChunk + 4, 4, "iCCP") != 0) throw std::runtime_error("no profile chunk");
    std::string damaged = png;
    // The checksum follows 4 bytes of length, 4 of type and the data, so a length of 560 puts its
    // first byte at 33 + 8 + 560 = 601. Flipping one bit guarantees a mismatch while the profile
    // data stays intact.
    damaged[kProfileChunk + 8 + length] ^= 0x01;
    return damaged;
}

// Each case writes one file, reads its profile back and compares it with the expected bytes. An
// empty string is expected wherever no usable RGB profile can be had, and damaged or missing files
// must give it without a word on stderr.
TEST(ColourProfile, ReadFromTheHeaderOfEachFormat) {
    const std::string adobe = shippedProfile("AdobeRGB1998");
    const std::string proPhoto = shippedProfile("ProPhotoRGB");
    std::string grey = adobe;
    // Four bytes replace four, so the profile keeps its length and differs from the accepted one
    // only in its colour space.
    grey.replace(kColourSpaceOffset, 4, "GRAY");
    const cv::Mat image = testsupport::texturedImage({64, 48}, 3);
    const std::string jpeg = encoded(image, ".jpg");
    // The PNG cut at 60 bytes ends 27 bytes into the profile chunk that starts at 33. The TIFF
    // case passes an explicit length of 4 because its last byte is a NUL, at which the string
    // would otherwise end.
    const struct {
        const char* what;
        const char* file;
        // Captures by reference are sound because the table is used up within this test, while the
        // images and profiles still exist. For the missing file it does nothing.
        std::function<void(const fs::path&)> make;
        // The result expected from the reader, which is not always what was embedded: the grey,
        // damaged and cut files expect an empty string.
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
        // Cases share file names such as p.jpg, so each needs a fresh directory; the missing file
        // case would otherwise find an earlier file.
        TempDir dir;
        c.make(dir / c.file);
        // Capture starts after the file is made, so only messages from the reader count. It must
        // be ended before the next case, as GoogleTest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        const std::string profile = readColourProfile((dir / c.file).string());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        // Comparing inside EXPECT_TRUE keeps binary profiles out of the failure message, which
        // reports the size instead.
        EXPECT_TRUE(profile == c.profile) << c.what << ": " << profile.size() << " bytes";
    }
}

// Status, error text and expected image paths of one run. The status starts at -1, so a result
// never filled in cannot pass for success.
struct Outputs {
    int status = -1;
    std::string err;
    std::vector<fs::path> files;
};

// Shifted views as inputs in dir with the given profiles, aligned in process.
Outputs alignWithProfiles(const fs::path& dir, const std::string& extension, const std::vector<std::string>& profiles,
                          std::size_t budget) {
    // The program name comes first, which shifts image k to arguments[k + 1] in the embedding loop
    // below.
    std::vector<std::string> arguments{"stackalign"};
    for (const std::string& name : testsupport::writeShiftedViews(dir, static_cast<int>(profiles.size()), {320, 240},
                                                                   extension))
        arguments.push_back(name);
    for (std::size_t k = 0; k < profiles.size(); ++k)
        if (!profiles[k].empty()) embedProfile(dir / arguments[k + 1], profiles[k]);
    RunOptions options;
    options.memoryBudget = budget;
    // Runs are compared pixel by pixel, so the sampling must not vary between them.
    options.samplingSeed = 12345;
    const auto run = testsupport::runInProcess(arguments, dir, options);
    Outputs outputs{run.status, run.err, {}};
    for (std::size_t k = 0; k < profiles.size(); ++k) outputs.files.push_back(dir / ("a000" + std::to_string(k) + ".tif"));
    return outputs;
}

TEST(ColourProfile, EveryOutputCarriesItsOwnInputsProfile) {
    const std::vector<std::string> profiles{shippedProfile("AdobeRGB1998"), shippedProfile("ProPhotoRGB"), ""};
    // As many empty strings as there are profiles, so the plain run aligns the same number of
    // views.
    const std::vector<std::string> none(profiles.size());
    for (const std::string extension : {".jpg", ".png", ".tif"}) {
        TempDir plainDir;
        const Outputs plain = alignWithProfiles(plainDir.path(), extension, none, 0);
        // The plain outputs are the reference for everything below, so a failed run ends the test
        // here.
        ASSERT_EQ(plain.status, 0) << plain.err;
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1}}) {
            TempDir profiledDir;
            const Outputs profiled = alignWithProfiles(profiledDir.path(), extension, profiles, budget);
            const std::string what = extension + (budget ? ", images read again for the warp" : ", images kept");
            EXPECT_EQ(profiled.status, 0) << what;
            // An exact match means that any extra warning, for instance about a profile, fails the
            // test too.
            EXPECT_EQ(profiled.err, "Done\nDone\nDone\nDone\n") << what;
            for (std::size_t k = 0; k < profiles.size(); ++k) {
                const auto facts = tiffFacts(profiled.files[k]);
                ASSERT_TRUE(facts.opened) << what << " output " << k;
                EXPECT_TRUE(facts.profile == profiles[k]) << what << " output " << k;
                EXPECT_EQ(facts.compression, tiffFacts(plain.files[k]).compression) << what << " output " << k;
                const cv::Mat pixels = cv::imread(profiled.files[k].string(), cv::IMREAD_UNCHANGED);
                const cv::Mat plainPixels = cv::imread(plain.files[k].string(), cv::IMREAD_UNCHANGED);
                ASSERT_EQ(pixels.type(), CV_8UC3) << what << " output " << k;
                // NORM_INF is the largest absolute difference, so 0 means that every channel of
                // every pixel agrees.
                EXPECT_EQ(cv::norm(pixels, plainPixels, cv::NORM_INF), 0) << what << " output " << k;
            }
            EXPECT_TRUE(readBytes(profiled.files.back()) == readBytes(plain.files.back())) << what;
        }
    }
}

}  // namespace
}  // namespace stackalign
