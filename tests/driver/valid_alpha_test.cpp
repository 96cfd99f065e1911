// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_ALPHA=valid: every output carries an alpha channel at its own depth, marked as
// unassociated alpha, transparent where the truth puts the output pixel beyond its frame's
// outermost pixel centres and opaque within them (but for a pixel at that edge); output 0, and
// every output of a cropped stack, opaque throughout; the colours, the colour profile and the
// EXIF data those of the same run without the setting, and the report names it.
#include "colour_profiles.h"
#include "exif_blocks.h"
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "output_name.h"
#include "synth_motion.h"
#include "tiff_samples.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::readStoredTiff;
using testsupport::TempDir;

constexpr int kFrames = 5;
constexpr double kEdgeTolerance = 1.0;  // output pixels either side of the truth's edge
constexpr int kSureTransparentAtLeast = 1000;  // pixels of each moved frame, so that the test tells

struct AlphaCase {
    const char* what;
    bool sixteenBit;
    bool turned;          // frames turn, aligned as similarities
    bool crop;            // STACKALIGN_CROP=common
    bool profileAndExif;  // inputs with a colour profile and EXIF data, carried into the outputs
};

void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.what; }

synth::FocusStackSettings stackFor(const AlphaCase& c) {
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = kFrames;
    settings.magnificationPerFrame = 0.01;
    settings.shiftJitter = 4.0;
    settings.sixteenBit = c.sixteenBit;
    settings.gradient = c.sixteenBit ? 40.0 : 0.0;
    settings.rotationPerFrame = c.turned ? 0.6 : 0.0;
    settings.seed = 17;
    return settings;
}

// The stack's inputs in dir: JPEG, 16-bit TIFF, or TIFF with the test camera's EXIF data and a
// shipped profile.
std::vector<std::string> writeInputs(const AlphaCase& c, const synth::FocusStackSettings& settings,
                                     const fs::path& dir, const std::string& profile) {
    if (!c.profileAndExif)
        return testsupport::fileNamesOf(synth::writeFocusStack(settings, dir.string(), c.sixteenBit ? ".tif" : ".jpg"));
    std::vector<std::string> names;
    for (int k = 0; k < settings.frames; ++k) {
        names.push_back("frame_" + std::to_string(k) + ".tif");
        testsupport::writeTiffWithExif(dir / names.back(), synth::renderFocusFrame(settings, k), profile);
    }
    return names;
}

// Runs the tool in dir with the case's settings, STACKALIGN_ALPHA=valid when alpha, into the
// folder out with the report out.json.
void align(const AlphaCase& c, const std::vector<std::string>& names, const fs::path& dir, const std::string& out,
           bool alpha) {
    fs::create_directories(dir / out);
    std::string settings = "export STACKALIGN_OUTPUT=" + out + " STACKALIGN_REPORT=" + out + ".json";
    if (alpha) settings += " STACKALIGN_ALPHA=valid";
    if (c.sixteenBit) settings += " STACKALIGN_DEPTH=16";
    if (c.turned) settings += " STACKALIGN_MOTION=similarity";
    if (c.crop) settings += " STACKALIGN_CROP=common";
    if (c.profileAndExif) settings += " STACKALIGN_METADATA=exif";
    const auto run = testsupport::runToolInShell(settings + "; exec \"$@\"", names, dir);
    ASSERT_EQ(run.status, 0) << run.err;
}

// How far the truth puts output pixel p inside frame k's outermost pixel centres, in output
// pixels: negative beyond them.
double insideBy(const synth::FrameTruth& truth, cv::Size frame, cv::Point2d p) {
    cv::Matx23d back;
    cv::invertAffineTransform(synth::frameToFrameZero(truth), back);
    const cv::Vec2d q = back * cv::Vec3d(p.x, p.y, 1.0);
    const double inside = std::min({q[0], frame.width - 1 - q[0], q[1], frame.height - 1 - q[1]});
    return inside * truth.scale;
}

class ValidAlpha : public testing::TestWithParam<AlphaCase> {};

TEST_P(ValidAlpha, MarksWhereEachOutputShowsItsOwnFrame) {
    const AlphaCase& c = GetParam();
    TempDir dir;
    const synth::FocusStackSettings settings = stackFor(c);
    const std::vector<synth::FrameTruth> truths = synth::focusStackTruths(settings);
    const std::string profile = c.profileAndExif ? testsupport::shippedProfile("AdobeRGB1998") : "";
    const std::vector<std::string> names = writeInputs(c, settings, dir.path(), profile);
    ASSERT_NO_FATAL_FAILURE(align(c, names, dir.path(), "plain", false));
    ASSERT_NO_FATAL_FAILURE(align(c, names, dir.path(), "alpha", true));

    const auto report = nlohmann::json::parse(readBytes(dir / "alpha.json"));
    EXPECT_EQ(report.at("settings").at("alpha"), "valid");
    EXPECT_FALSE(nlohmann::json::parse(readBytes(dir / "plain.json")).at("settings").contains("alpha"));
    cv::Rect area({0, 0}, cv::Size(settings.width, settings.height));
    if (c.crop) {
        const auto& crop = report.at("crop");
        area = cv::Rect(crop.at("x"), crop.at("y"), crop.at("width"), crop.at("height"));
        ASSERT_LT(area.area(), settings.width * settings.height);
    }
    const double opaque = c.sixteenBit ? 65535 : 255;
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        const fs::path file = dir / "alpha" / makeOutputName(k);
        const testsupport::StoredTiff stored = readStoredTiff(file);
        const cv::Mat plain = cv::imread((dir / "plain" / makeOutputName(k)).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(stored.samples.type(), CV_MAKETYPE(c.sixteenBit ? CV_16U : CV_8U, 4));
        EXPECT_EQ(stored.extraSamples, std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA});
        ASSERT_EQ(stored.samples.size(), area.size());
        cv::Mat colour, alpha;
        cv::cvtColor(stored.samples, colour, cv::COLOR_BGRA2BGR);
        cv::extractChannel(stored.samples, alpha, 3);
        EXPECT_EQ(cv::norm(colour, plain, cv::NORM_INF), 0.0) << "the colours are those of the run without alpha";
        if (c.profileAndExif) {
            EXPECT_TRUE(testsupport::tiffFacts(file).profile == profile);
            const testsupport::ExifFacts facts = testsupport::exifFacts(file);
            EXPECT_EQ(facts.make, testsupport::kTestMake);
            EXPECT_EQ(facts.pixelWidth, static_cast<std::uint32_t>(area.width));
        }
        int wrong = 0, sureTransparent = 0;
        for (int y = 0; y < alpha.rows; ++y)
            for (int x = 0; x < alpha.cols; ++x) {
                const double value = c.sixteenBit ? alpha.at<ushort>(y, x) : alpha.at<uchar>(y, x);
                ASSERT_TRUE(value == 0 || value == opaque) << value;
                const double inside =
                    insideBy(truths[k], {settings.width, settings.height}, cv::Point2d(x + area.x, y + area.y));
                if (inside <= -kEdgeTolerance) ++sureTransparent;
                if ((inside >= kEdgeTolerance && value == 0) || (inside <= -kEdgeTolerance && value != 0)) ++wrong;
            }
        EXPECT_EQ(wrong, 0) << "pixels more than a pixel from the truth's edge of the frame, on its wrong side";
        if (k == 0 || c.crop) {
            EXPECT_EQ(cv::countNonZero(alpha), alpha.total()) << "opaque throughout";
        } else {
            EXPECT_GE(sureTransparent, kSureTransparentAtLeast) << "the frame leaves a border to mark";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ValidAlpha,
    testing::Values(AlphaCase{"EightBits", false, false, false, false},
                    AlphaCase{"SixteenBitsWithProfileAndExif", true, false, false, true},
                    AlphaCase{"TurnedFrames", false, true, false, false},
                    AlphaCase{"CroppedWithProfileAndExif", false, false, true, true},
                    AlphaCase{"CroppedSixteenBits", true, false, true, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
