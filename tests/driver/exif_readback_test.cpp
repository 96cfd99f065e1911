// SPDX-License-Identifier: Apache-2.0
// EXIF blocks that hold together but whose tags would not read back as they stand, carried with
// STACKALIGN_METADATA=exif from JPEG frames in either byte order: every output's EXIF data reads
// back as the TIFF library and exiftool want it (a directory of no tags, a tag of no value, UNICODE
// text in the other byte order are what they refuse or misread), or the part that cannot is left
// out with a warning. Needs exiftool and tiffinfo, and is skipped without them.
#include "exif_blocks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <map>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::ExifFault;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::runProgram;
using testsupport::TempDir;

constexpr int kImages = 3;
const cv::Size kUprightSize{320, 240};

// What exiftool says of outputs whatever their EXIF data: the TIFF the tool writes (the image
// reader's own) has no resolution, EXIF tags of a JPEG's that TIFF does not list are minor
// matters, and tags the standard asks for that the test camera does not write are not the
// tool's to make up.
bool isNotAboutTheCopy(const std::string& warning) {
    if (warning.rfind("[minor] ", 0) == 0) return warning.find(" is not allowed in TIFF") != std::string::npos;
    return warning.rfind("Missing required ", 0) == 0;
}

// exiftool's warnings about a file that are about the EXIF data copied into it.
std::vector<std::string> exiftoolWarnings(const fs::path& file) {
    const auto run = runProgram({"exiftool", "-a", "-validate", "-warning", "-s", "-s", "-s", file.string()}, file.parent_path());
    std::vector<std::string> warnings;
    for (const std::string& line : linesOf(run.out)) {
        const bool summary = line == "OK" || (line.find(" Warning") != std::string::npos && std::isdigit(line[0]));
        if (!summary && !isNotAboutTheCopy(line)) warnings.push_back(line);
    }
    return warnings;
}

std::string exiftoolValue(const fs::path& file, const std::string& tag) {
    const auto run = runProgram({"exiftool", "-s", "-s", "-s", "-" + tag, file.string()}, file.parent_path());
    const std::vector<std::string> lines = linesOf(run.out);
    return lines.empty() ? "" : lines[0];
}

bool hasTool(const std::string& name) {
    return runProgram({"sh", "-c", "command -v " + name}, fs::temp_directory_path()).status == 0;
}

struct ReadbackCase {
    const char* what;
    ExifFault fault;
    bool leftOutTag;                                   // with the warning about one tag
    std::map<std::string, std::string> values;         // exiftool's tag: value, "" for none
};

void PrintTo(const ReadbackCase& c, std::ostream* os) { *os << c.what; }

class ExifReadback : public testing::TestWithParam<ReadbackCase> {};

TEST_P(ExifReadback, EveryOutputsExifReadsBackCleanly) {
    const ReadbackCase& c = GetParam();
    if (!hasTool("exiftool") || !hasTool("tiffinfo")) GTEST_SKIP() << "needs exiftool and tiffinfo";
    for (const bool big : {false, true}) {
        const std::string order = big ? "big-endian" : "little-endian";
        TempDir dir;
        const std::vector<std::string> names = testsupport::writeShiftedViews(dir.path(), kImages, kUprightSize, ".jpg");
        for (const std::string& name : names) {
            const cv::Mat view = cv::imread((dir / name).string());
            std::vector<uchar> jpeg;
            cv::imencode(".jpg", view, jpeg);
            const std::string block = testsupport::testExifBlock(view.size(), big, c.fault);
            testsupport::writeBytes(dir / name, testsupport::withJpegExif({jpeg.begin(), jpeg.end()}, block));
        }
        const auto run = testsupport::runToolInShell("export STACKALIGN_METADATA=exif; exec \"$@\"", names, dir.path());
        EXPECT_EQ(run.status, 0) << order << "\n" << run.err;
        std::vector<std::string> warnings;
        if (c.leftOutTag)
            for (const std::string& name : names)
                warnings.push_back("stackalign: warning: '" + name +
                                   "' has EXIF data that its output cannot carry (1 tag that cannot be copied as it "
                                   "stands); it is aligned, and its output is written without that part");
        EXPECT_EQ(messageLines(run.err), warnings) << order;
        for (int k = 0; k < kImages; ++k) {
            const fs::path output = dir / ("a000" + std::to_string(k) + ".tif");
            const auto tiffinfo = runProgram({"tiffinfo", output.string()}, dir.path());
            EXPECT_EQ(tiffinfo.status, 0) << order << " " << output;
            EXPECT_EQ(tiffinfo.err, "") << order << " " << output;
            EXPECT_EQ(exiftoolWarnings(output), std::vector<std::string>{}) << order << " " << output;
            EXPECT_EQ(exiftoolValue(output, "Make"), testsupport::kTestMake) << order << " the rest is carried";
            for (const auto& [tag, value] : c.values)
                EXPECT_EQ(exiftoolValue(output, tag), value) << order << " " << output << " " << tag;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ExifReadback,
    testing::Values(
        ReadbackCase{"GpsDirectoryOfNoTags", ExifFault::EmptyGps, false, {{"GPSVersionID", ""}}},
        ReadbackCase{"GpsDirectoryLeftWithNoTag", ExifFault::GpsOfUnknownTag, true, {{"GPSVersionID", ""}}},
        ReadbackCase{"InteroperabilityDirectoryOfNoTags", ExifFault::EmptyInteroperability, false,
                     {{"InteropIndex", ""}}},
        ReadbackCase{"TagOfNoValue", ExifFault::NullCount, true,
                     {{"UserComment", ""}, {"LensModel", testsupport::kTestLens}}},
        ReadbackCase{"UnicodeText",
                     ExifFault::UnicodeText,
                     false,
                     {{"UserComment", testsupport::kTestComment},
                      {"GPSProcessingMethod", testsupport::kTestProcessingMethod},
                      {"GPSAreaInformation", testsupport::kTestArea},
                      {"GPSVersionID", "2.3.0.0"}}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
