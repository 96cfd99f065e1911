// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_MASK: an overlay burnt into every frame at the same pixels pulls a stack towards no
// motion, frame by frame; with a mask that leaves it out, given at the frames' size or at their
// proportions, every frame lands on its truth. A mask that cannot be read or does not fit the
// frames is a usage error before anything is written.
#include "focus_stack_generator.h"
#include "report_facts.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::fileNames;
using testsupport::linesOf;
using testsupport::readBytes;
using testsupport::runToolWith;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeBytes;

// The 12-frame stack of 1200x800 with the overlay, in folder `stack`, run from its parent with
// the image directory cut from the arguments (so that the mask is found from where the run
// starts, not from the images).
struct OverlayStack {
    std::vector<std::string> arguments;
    std::vector<synth::FrameTruth> truths;
    cv::Size size{1200, 800};
};

OverlayStack overlayStack(const fs::path& directory) {
    synth::FocusStackSettings settings;
    settings.width = 1200;
    settings.height = 800;
    settings.frames = 12;
    settings.overlay = true;
    settings.seed = 3;
    const auto paths = synth::writeFocusStack(settings, (directory / "stack").string(), ".jpg", 95);
    OverlayStack stack;
    stack.truths = synth::readTruthFile((directory / "stack/truth.txt").string());
    stack.arguments = {"-a", "12345678"};  // cuts "stack/"
    for (const std::string& path : paths) stack.arguments.push_back("stack/" + fs::path(path).filename().string());
    return stack;
}

// The largest corner error of the report's frames against the truths.
double worstCornerError(const json& report, const OverlayStack& stack) {
    double worst = 0.0;
    for (std::size_t k = 0; k < stack.truths.size(); ++k)
        worst = std::max(worst, synth::cornerError(stack.truths[k],
                                                   cv::Mat(testsupport::matrixOf(report.at("frames").at(k).at("transform"))),
                                                   stack.size));
    return worst;
}

struct MaskCase {
    const char* what;
    const char* file;  // the mask as written beside the stack's folder
    double scale;      // of the frames' size
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.what; }

class MaskedOverlay : public testing::TestWithParam<MaskCase> {};

// Without the mask the frames drift off by tenths of a pixel towards the overlay's standing still
// (0.32 px at the last frames), with status 0 and no warning; with it, every frame lies within
// 0.05 px of its truth (0.009 at most).
TEST_P(MaskedOverlay, PlacesEveryFrameOnItsTruth) {
    const MaskCase& c = GetParam();
    TempDir dir;
    const OverlayStack stack = overlayStack(dir.path());
    cv::Mat mask = cv::imread((dir / "stack/overlay_mask.png").string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(mask.empty());
    cv::resize(mask, mask, cv::Size(), c.scale, c.scale, cv::INTER_AREA);
    ASSERT_TRUE(cv::imwrite((dir / c.file).string(), mask));

    const ToolRun plain = runToolWith("STACKALIGN_REPORT=plain.json", stack.arguments, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_GT(worstCornerError(json::parse(readBytes(dir / "plain.json")), stack), 0.1) << "the overlay pulls";

    const ToolRun masked =
        runToolWith(std::string("STACKALIGN_REPORT=masked.json STACKALIGN_MASK=") + c.file, stack.arguments, dir.path());
    EXPECT_EQ(masked.status, 0) << masked.err;
    EXPECT_EQ(linesOf(masked.err), std::vector<std::string>(4, "Done"));
    const json report = json::parse(readBytes(dir / "masked.json"));
    EXPECT_EQ(report.at("settings").at("mask"), c.file);
    EXPECT_LT(worstCornerError(report, stack), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskedOverlay,
                         testing::Values(MaskCase{"AtTheFramesSize", "overlay.png", 1.0},
                                         MaskCase{"AtHalfTheirSizeAsJpeg", "overlay-half.jpg", 0.5}),
                         [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.what); });

struct MisfitCase {
    const char* what;
    const char* value;      // of STACKALIGN_MASK
    std::string message;    // the one line of standard error
};

void PrintTo(const MisfitCase& c, std::ostream* os) { *os << c.what; }

class MaskMisfit : public testing::TestWithParam<MisfitCase> {};

// Three views of 320x240 and a third frame of 320x260, beside masks of every kind; nothing is
// written, not even the report.
TEST_P(MaskMisfit, IsAUsageErrorBeforeAnythingIsWritten) {
    const MisfitCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> names = testsupport::writeShiftedViews(dir.path(), 2);
    names.push_back("p2.png");
    ASSERT_TRUE(cv::imwrite((dir / "p2.png").string(), testsupport::texturedImage({320, 260}, 3)));
    const cv::Mat fits(240, 320, CV_8U, cv::Scalar(255));
    ASSERT_TRUE(cv::imwrite((dir / "fits.png").string(), fits));
    ASSERT_TRUE(cv::imwrite((dir / "tall.png").string(), cv::Mat(300, 320, CV_8U, cv::Scalar(255))));
    writeBytes(dir / "notes.txt", "white where the estimation may look\n");
    std::vector<uchar> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", testsupport::texturedImage({320, 240}, 4), jpeg));
    writeBytes(dir / "cut.jpg", std::string(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
    fs::create_directories(dir / "folder");
    const auto before = fileNames(dir.path());
    const ToolRun run = runToolWith(std::string("STACKALIGN_REPORT=run.json STACKALIGN_MASK='") + c.value + "'", names,
                                dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>{"stackalign: error: " + c.message});
    EXPECT_EQ(fileNames(dir.path()), before);
}

const std::string kMask = "STACKALIGN_MASK: ";

INSTANTIATE_TEST_SUITE_P(
    Masks, MaskMisfit,
    testing::Values(MisfitCase{"Empty", "", "STACKALIGN_MASK must name a file, not ''"},
                    MisfitCase{"Missing", "missing.png", kMask + "'missing.png' cannot be read: No such file or directory"},
                    MisfitCase{"AFolder", "folder", kMask + "'folder' cannot be read: Is a directory"},
                    MisfitCase{"NotAnImage", "notes.txt", kMask + "'notes.txt' is not an image that can be read"},
                    MisfitCase{"Truncated", "cut.jpg", kMask + "'cut.jpg' is truncated"},
                    MisfitCase{"OtherProportions", "tall.png",
                               kMask + "'tall.png' is 320x300, not of the proportions of 'p0.png' (320x240)"},
                    MisfitCase{"AFrameOfOtherProportions", "fits.png",
                               kMask + "'fits.png' is 320x240, not of the proportions of 'p2.png' (320x260)"}),
    [](const testing::TestParamInfo<MisfitCase>& info) { return std::string(info.param.what); });

// An earlier run's transforms are applied without estimating anything: the mask is not read, and
// the report names none.
TEST(Mask, IsNotReadWhereTheTransformsAreApplied) {
    TempDir dir;
    const auto names = testsupport::writeShiftedViews(dir.path(), 3);
    const ToolRun estimated = runToolWith("STACKALIGN_REPORT=run.json", names, dir.path());
    ASSERT_EQ(estimated.status, 0) << estimated.err;
    const ToolRun applied =
        runToolWith("STACKALIGN_TRANSFORMS=run.json STACKALIGN_MASK=missing.png STACKALIGN_REPORT=again.json", names,
                dir.path());
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(json::parse(readBytes(dir / "again.json")).at("settings").at("mask").is_null());
}

}  // namespace
}  // namespace stackalign
