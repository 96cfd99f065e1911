// SPDX-License-Identifier: Apache-2.0
// Small files whose headers claim an enormous frame, in every format the image reader decodes,
// and TIFF files whose colour profile claims more bytes than any real one: the size is read from
// the header and the frame refused before anything is decoded; the profile is left out with a
// warning and the frame still aligned.
#include "colour_profiles.h"
#include "forged_headers.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::ForgedCase;
using testsupport::linesOf;
using testsupport::little;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runToolInShell;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeBytes;
using testsupport::writeShiftedViews;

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

class ForgedHeader : public testing::TestWithParam<ForgedCase> {};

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

INSTANTIATE_TEST_SUITE_P(Formats, ForgedHeader, testing::ValuesIn(testsupport::forgedHeaders()),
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
