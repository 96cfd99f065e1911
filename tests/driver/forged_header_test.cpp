// SPDX-License-Identifier: Apache-2.0
// Small files whose headers claim an enormous frame, in every format the image reader decodes,
// and TIFF files whose colour profile claims more bytes than any real one: the size is read from
// the header and the frame refused before anything is decoded; the profile is left out with a
// warning and the frame still aligned.
#include "colour_profiles.h"
#include "image_header.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runToolInShell;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeBytes;
using testsupport::writeShiftedViews;

std::string little(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string big(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

const std::string kNoise(4096, '\x5A');  // stands for the compressed data the header announces

// ---- headers as each format lays them out ----

std::string bigTiff(std::uint32_t width, std::uint32_t height) {
    auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint64_t value) {
        return little(tag, 2) + little(type, 2) + little(1, 8) + little(value, 8);
    };
    return std::string("II\x2B\0", 4) + little(8, 2) + little(0, 2) + little(16, 8) + little(4, 8) +
           entry(256, 4, width) + entry(257, 4, height) + entry(258, 3, 8) + entry(277, 3, 3) + little(0, 8) + kNoise;
}

std::string riff(const std::string& chunk, const std::string& data) {
    const std::string body = "WEBP" + chunk + little(data.size(), 4) + data;
    return "RIFF" + little(body.size(), 4) + body;
}

std::string losslessWebp(std::uint32_t width, std::uint32_t height) {
    return riff("VP8L", "\x2F" + little((width - 1) | (height - 1) << 14, 4) + kNoise);
}

std::string lossyWebp(std::uint32_t width, std::uint32_t height) {
    return riff("VP8 ", std::string("\x10\x02\x00\x9D\x01\x2A", 6) + little(width, 2) + little(height, 2) + kNoise);
}

std::string extendedWebp(std::uint32_t width, std::uint32_t height) {
    return riff("VP8X", little(0, 4) + little(width - 1, 3) + little(height - 1, 3)) + kNoise;
}

std::string codestream(std::uint32_t width, std::uint32_t height) {
    std::string siz = std::string("\xFF\x4F\xFF\x51", 4) + big(47, 2) + big(0, 2) + big(width, 4) + big(height, 4) +
                      big(0, 4) + big(0, 4) + big(width, 4) + big(height, 4) + big(0, 4) + big(0, 4) + big(3, 2);
    for (int c = 0; c < 3; ++c) siz += std::string("\x07\x01\x01", 3);
    return siz + kNoise;
}

std::string box(const std::string& type, const std::string& content) { return big(content.size() + 8, 4) + type + content; }

std::string jp2(std::uint32_t width, std::uint32_t height) {
    const std::string signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
    const std::string header = box("ihdr", big(height, 4) + big(width, 4) + big(3, 2) + std::string("\x07\x07\x00\x00", 4));
    return signature + box("ftyp", "jp2 " + big(0, 4) + "jp2 ") + box("jp2h", header) + box("jp2c", codestream(width, height));
}

std::string bmp(std::int32_t width, std::int32_t height) {
    return "BM" + little(54 + 4096, 4) + little(0, 4) + little(54, 4) + little(40, 4) + little(width, 4) +
           little(static_cast<std::uint32_t>(height), 4) + little(1, 2) + little(24, 2) + std::string(4 * 6, '\0') +
           kNoise;
}

std::string sunRaster(std::uint32_t width, std::uint32_t height) {
    return std::string("\x59\xA6\x6A\x95", 4) + big(width, 4) + big(height, 4) + big(24, 4) + big(0, 4) + big(1, 4) +
           big(0, 4) + big(0, 4) + kNoise;
}

std::string openExr(std::int32_t width, std::int32_t height) {
    const std::string window = little(0, 4) + little(0, 4) + little(width - 1, 4) + little(height - 1, 4);
    return std::string("\x76\x2F\x31\x01\x02\0\0\0", 8) + std::string("compression\0compression\0", 24) + little(1, 4) +
           std::string(1, '\0') + std::string("dataWindow\0box2i\0", 17) + little(16, 4) + window + std::string(1, '\0') +
           kNoise;
}

// The tool run under an address space limit of kibibytes, which the memory that a forged size
// would make it allocate exceeds. The sanitizers' shadow memory does not fit such a limit: their
// build runs without it.
ToolRun runWithinAddressSpace(long kibibytes, const std::vector<std::string>& names, const fs::path& dir) {
#ifdef STACKALIGN_SANITIZE
    (void)kibibytes;
    return runToolInShell("exec \"$@\"", names, dir);
#else
    return runToolInShell("ulimit -v " + std::to_string(kibibytes) + "; exec \"$@\"", names, dir);
#endif
}

struct ForgedCase {
    const char* what;
    std::string name;
    std::function<std::string()> make;
    std::uint64_t width, height;
};

void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.what; }

const ForgedCase kForged[] = {
    {"BigTiff", "big.tif", [] { return bigTiff(30000, 30000); }, 30000, 30000},
    {"LosslessWebp", "big.webp", [] { return losslessWebp(16383, 16383); }, 16383, 16383},
    {"LossyWebp", "big.webp", [] { return lossyWebp(16383, 16383); }, 16383, 16383},
    {"ExtendedWebp", "big.webp", [] { return extendedWebp(16384, 16384); }, 16384, 16384},
    {"Jpeg2000Codestream", "big.j2k", [] { return codestream(16000, 16000); }, 16000, 16000},
    {"Jp2", "big.jp2", [] { return jp2(16000, 16000); }, 16000, 16000},
    {"PortableFloatMap", "big.pfm", [] { return "PF\n30000 30000\n-1.0\n" + kNoise; }, 30000, 30000},
    {"PortablePixmapWithComment", "big.ppm", [] { return "P6\n# made here\n30000\n30000 255\n" + kNoise; }, 30000,
     30000},
    {"PortableArbitraryMap", "big.pam",
     [] { return "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + kNoise; }, 30000,
     30000},
    {"BmpTopDown", "big.bmp", [] { return bmp(30000, -30000); }, 30000, 30000},
    {"SunRaster", "big.ras", [] { return sunRaster(30000, 30000); }, 30000, 30000},
    {"RadianceHdr", "big.hdr", [] { return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 20000\n" + kNoise; },
     20000, 30000},
    {"OpenExr", "big.exr", [] { return openExr(30000, 30000); }, 30000, 30000},
};

class ForgedHeader : public testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedHeader, StatesTheClaimedSize) {
    const ForgedCase& c = GetParam();
    TempDir dir;
    writeBytes(dir / c.name, c.make());
    const ImageHeader header = readImageHeader((dir / c.name).string());
    EXPECT_EQ(header.width, c.width);
    EXPECT_EQ(header.height, c.height);
}

// Refused before decoding: within an address space that decoding the claimed frame would
// exhaust, the frame is reported as unreadable (not as a lack of memory) and the frame before
// it is written.
TEST_P(ForgedHeader, IsRefusedAsUnreadableBeforeDecoding) {
    const ForgedCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    writeBytes(dir / c.name, c.make());
    names[1] = c.name;
    const ToolRun run = runWithinAddressSpace(1500000, names, dir.path());
    EXPECT_EQ(run.status, 1);
    const std::string warning = "stackalign: warning: cannot read image '" + c.name +
                                "'; it and the images after it (2 in all) are left out";
    EXPECT_EQ(linesOf(run.err), (std::vector<std::string>{warning, "Done", "Done", "Done", "Done"}));
    EXPECT_TRUE(fs::exists(dir / "a0000.tif"));
    EXPECT_FALSE(fs::exists(dir / "a0001.tif"));
}

INSTANTIATE_TEST_SUITE_P(Formats, ForgedHeader, testing::ValuesIn(kForged),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- TIFF colour profiles that cannot be real ----

constexpr std::uint16_t kIccTag = 34675;
constexpr std::uint64_t kGibibyte = std::uint64_t{1} << 30;

// A TIFF of the image whose ICC tag is made to claim `claimed` bytes at the end of the file,
// where only the real profile's first 128 bytes (its header) are; the file is then made
// `fileBytes` long, the rest a hole that costs no disk space.
void writeTiffClaimingProfile(const fs::path& path, const cv::Mat& image, std::uint64_t claimed,
                              std::uint64_t fileBytes) {
    const std::string profile = testsupport::shippedProfile("AdobeRGB1998");
    testsupport::writeTiffWithProfile(path, image, profile);
    std::string tiff = readBytes(path);
    const std::size_t directory = static_cast<unsigned char>(tiff[4]) | static_cast<unsigned char>(tiff[5]) << 8 |
                                  static_cast<unsigned char>(tiff[6]) << 16 |
                                  static_cast<std::size_t>(static_cast<unsigned char>(tiff[7])) << 24;
    const std::size_t entries = static_cast<unsigned char>(tiff[directory]) | static_cast<unsigned char>(tiff[directory + 1]) << 8;
    const std::size_t offset = tiff.size() + tiff.size() % 2;
    bool found = false;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t at = directory + 2 + 12 * e;
        if ((static_cast<unsigned char>(tiff[at]) | static_cast<unsigned char>(tiff[at + 1]) << 8) != kIccTag) continue;
        tiff.replace(at + 4, 8, little(claimed, 4) + little(offset, 4));
        found = true;
    }
    ASSERT_TRUE(found);
    tiff.resize(offset, '\0');
    writeBytes(path, tiff + profile.substr(0, 128));
    if (fileBytes > offset + 128) fs::resize_file(path, fileBytes);
}

struct ProfileCase {
    const char* what;
    std::uint64_t claimed;
    std::uint64_t fileBytes;  // 0: the file ends after the profile's header
    const char* why;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.what; }

class UnsoundProfile : public testing::TestWithParam<ProfileCase> {};

TEST_P(UnsoundProfile, IsLeftOutWithAWarningAndTheImageIsAligned) {
    const ProfileCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    const cv::Mat first = cv::imread((dir / names[0]).string());
    ASSERT_NO_FATAL_FAILURE(writeTiffClaimingProfile(dir / "claims.tif", first, c.claimed, c.fileBytes));
    names[0] = "claims.tif";
    const ToolRun run = runWithinAddressSpace(1000000, names, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messageLines(run.err),
              std::vector<std::string>{"stackalign: warning: 'claims.tif' declares a colour profile of " +
                                       std::to_string(c.claimed) + " bytes, " + c.why +
                                       "; it is aligned, and its output is written without a profile"});
    const testsupport::TiffFacts output = testsupport::tiffFacts(dir / "a0000.tif");
    EXPECT_TRUE(output.opened);
    EXPECT_EQ(output.profile, "");
    EXPECT_LT(fs::file_size(dir / "a0000.tif"), 1u << 20);
    EXPECT_EQ(cv::norm(cv::imread((dir / "a0000.tif").string()), first, cv::NORM_INF), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tiff, UnsoundProfile,
    testing::Values(ProfileCase{"OneGibibyteInAHole", kGibibyte, kGibibyte + (1 << 20),
                                "more than any real one (at most 16 MiB)"},
                    ProfileCase{"TwoGibibytesInAHole", 2 * kGibibyte, 2 * kGibibyte + (1 << 20),
                                "more than any real one (at most 16 MiB)"},
                    ProfileCase{"PastTheEndOfTheFile", 1 << 20, 0, "ending beyond the end of the file"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
