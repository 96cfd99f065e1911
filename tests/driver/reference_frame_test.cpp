// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_REFERENCE on generated stacks: every frame lands on the truth drawn in the reference's
// frame, the outputs take the reference's size and the reference its own pixels, the crop lies in
// its frame, auto passes over a blurred or blank frame, and frames that no confirmed pair links to
// the reference are said to be taken as unmoved against the frames on its side.
#include "focus_stack_generator.h"
#include "output_name.h"
#include "pair_transforms.h"
#include "report_facts.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <ostream>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::kReal;
using testsupport::lowestIn;
using testsupport::matrixOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::realShare;
using testsupport::rectOf;
using testsupport::runToolInShell;
using testsupport::sizeOf;
using testsupport::stripsAround;
using testsupport::TempDir;
using testsupport::ToolRun;

// The stack every test here aligns: 640x480, eight frames, neighbours 2 to 4 px apart.
synth::FocusStackSettings eightFrames() {
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = 8;
    settings.magnificationPerFrame = 0.003;
    settings.shiftJitter = 1.5;
    settings.seed = 1;
    return settings;
}

// The reference's input is cut by this much at its right and bottom: its pixels stay where they
// were, its truth with them, and every output must take its smaller size.
const cv::Size kReferenceCut(16, 12);

struct GeneratedStack {
    std::vector<std::string> names;
    std::vector<synth::FrameTruth> truths;
};

GeneratedStack writeStack(const TempDir& dir, const synth::FocusStackSettings& settings) {
    GeneratedStack stack;
    for (const std::string& path : synth::writeFocusStack(settings, dir.path().string(), ".png"))
        stack.names.push_back(fs::path(path).filename().string());
    stack.truths = synth::readTruthFile((dir / "truth.txt").string());
    return stack;
}

void cutInput(const fs::path& path, cv::Size cut) {
    const cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    cv::imwrite(path.string(), image(cv::Rect({0, 0}, image.size() - cut)).clone());
}

cv::Matx33d truthMap(const synth::FrameTruth& truth) {
    return {truth.scale, 0, truth.shiftX, 0, truth.scale, truth.shiftY, 0, 0, 1};
}

// The true map of frame k onto frame r.
cv::Matx23d truthOnto(const std::vector<synth::FrameTruth>& truths, int r, int k) {
    const cv::Matx33d m = truthMap(truths.at(r)).inv() * truthMap(truths.at(k));
    return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)};
}

// Largest distance between where two maps put the corners of a frame of size.
double cornerDistance(const cv::Matx23d& a, const cv::Matx23d& b, cv::Size size) {
    return stackalign::cornerDistance(cv::Mat(cv::Matx23f(a)), cv::Mat(cv::Matx23f(b)), size);
}

// Runs the tool in dir with a report, run.json, and the settings (NAME=VALUE ...) exported.
ToolRun runWithReport(const TempDir& dir, const std::vector<std::string>& names, const std::string& settings) {
    return runToolInShell("export STACKALIGN_REPORT=run.json " + settings + "; exec \"$@\"", names, dir.path());
}

cv::Mat readOutput(const TempDir& dir, int k) {
    return cv::imread((dir / makeOutputName(k)).string(), cv::IMREAD_UNCHANGED);
}

// Grey levels, on average over output k less a margin, between output k and input k moved by its
// true map onto the reference (warped here in floating point) and cut to the crop (empty: none).
double meanDifferenceFromTruth(const TempDir& dir, const GeneratedStack& stack, int reference, int k, cv::Size size,
                               cv::Rect crop = {}) {
    cv::Mat input, expected, output;
    cv::imread((dir / stack.names[k]).string(), cv::IMREAD_UNCHANGED).convertTo(input, CV_32F);
    cv::warpAffine(input, expected, cv::Mat(truthOnto(stack.truths, reference, k)), size, cv::INTER_LINEAR,
                   cv::BORDER_REFLECT_101);
    if (!crop.empty()) expected = expected(crop);
    readOutput(dir, k).convertTo(output, CV_32F);
    if (output.size() != expected.size()) return 255.0;
    constexpr int kMargin = 16;  // beyond the frames' shifts and scales at the corners
    const cv::Rect inside(kMargin, kMargin, output.cols - 2 * kMargin, output.rows - 2 * kMargin);
    return cv::norm(output(inside), expected(inside), cv::NORM_L1) / (static_cast<double>(inside.area()) * 3);
}

struct ChoiceCase {
    const char* what;
    const char* setting;  // the value of STACKALIGN_REFERENCE; nullptr: unset
    int reference;
    const char* reason;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

class ReferenceChoice : public testing::TestWithParam<ChoiceCase> {};

// Every frame, frame 0 too, lands within 0.05 px of its truth drawn in the reference's frame; the
// reference's transform is the identity and its output its input's pixels; every output has the
// reference's size; each frame's pair transform is still onto the frame before.
TEST_P(ReferenceChoice, EveryFrameLandsOnTheTruthDrawnInTheReferencesFrame) {
    const ChoiceCase& c = GetParam();
    TempDir dir;
    const GeneratedStack stack = writeStack(dir, eightFrames());
    const int r = c.reference;
    cutInput(dir / stack.names[r], kReferenceCut);
    const cv::Size size = cv::Size(640, 480) - kReferenceCut;
    const ToolRun run =
        runWithReport(dir, stack.names, c.setting ? std::string("STACKALIGN_REFERENCE=") + c.setting : "");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messageLines(run.err), std::vector<std::string>{});

    const json report = json::parse(readBytes(dir / "run.json"));
    EXPECT_EQ(report.at("reference"), r);
    EXPECT_EQ(report.at("reference_reason"), c.reason);
    EXPECT_EQ(sizeOf(report.at("reference_size")), size);
    const json& frames = report.at("frames");
    ASSERT_EQ(frames.size(), stack.names.size());
    for (int k = 0; k < static_cast<int>(frames.size()); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const cv::Matx23d transform = matrixOf(frames[k].at("transform"));
        EXPECT_LT(cornerDistance(transform, truthOnto(stack.truths, r, k), size), 0.05);
        if (k == r) {
            EXPECT_EQ(transform, cv::Matx23d(1, 0, 0, 0, 1, 0));
            EXPECT_TRUE(frames[k].at("confirmed").is_null());
        } else {
            EXPECT_EQ(frames[k].at("confirmed"), true);
        }
        if (k > 0) {
            EXPECT_LT(cornerDistance(matrixOf(frames[k].at("pair_transform")), truthOnto(stack.truths, k - 1, k), size),
                      0.05);
        }
        EXPECT_EQ(readOutput(dir, k).size(), size);
    }
    const cv::Mat input = cv::imread((dir / stack.names[r]).string(), cv::IMREAD_UNCHANGED);
    const cv::Mat output = readOutput(dir, r);
    ASSERT_EQ(output.size(), input.size());
    ASSERT_EQ(output.type(), input.type());
    EXPECT_EQ(cv::norm(output, input, cv::NORM_INF), 0.0) << "the reference is written as it was read";
    const int other = r == 0 ? 1 : 0;
    EXPECT_LT(meanDifferenceFromTruth(dir, stack, r, other, size), 1.0) << "frame " << other << " is warped onto it";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ReferenceChoice,
    testing::Values(ChoiceCase{"Unset", nullptr, 0, "the first frame"},
                    ChoiceCase{"First", "first", 0, "the first frame"},
                    ChoiceCase{"Middle", "middle", 3, "the middle of the 8 frames read"},
                    ChoiceCase{"Last", "last", 7, "the last of the 8 frames read"},
                    ChoiceCase{"FrameNumber", "5", 5, "frame 5, as STACKALIGN_REFERENCE names it"},
                    ChoiceCase{"Auto", "auto", 3, "the middle of the 8 frames that confirmed pairs link together"}),
    [](const auto& info) { return std::string(info.param.what); });

// Without the setting, the run is the run with "first", byte for byte: outputs and report.
TEST(ReferenceFrame, FirstIsTheRunWithoutTheSettingByteForByte) {
    TempDir dir;
    const GeneratedStack stack = writeStack(dir, eightFrames());
    fs::create_directories(dir / "unset");
    fs::create_directories(dir / "first");
    ASSERT_EQ(runWithReport(dir, stack.names, "STACKALIGN_OUTPUT=unset").status, 0);
    fs::rename(dir / "run.json", dir / "unset.json");
    ASSERT_EQ(runWithReport(dir, stack.names, "STACKALIGN_OUTPUT=first STACKALIGN_REFERENCE=first").status, 0);
    json unset = json::parse(readBytes(dir / "unset.json")), first = json::parse(readBytes(dir / "run.json"));
    unset.at("settings").erase("output_directory");
    first.at("settings").erase("output_directory");
    EXPECT_EQ(unset, first);
    for (std::size_t k = 0; k < stack.names.size(); ++k) {
        const std::string output = makeOutputName(static_cast<int>(k));
        EXPECT_EQ(readBytes(dir / "unset" / output), readBytes(dir / "first" / output)) << output;
    }
}

// With the last frame as reference, the area every output covers lies in its frame, and the crop
// cuts every output to it: the reference's output is its input cut to that area, frame 0's its
// input moved onto the reference and cut.
TEST(ReferenceFrame, TheCropLiesInTheReferencesFrame) {
    TempDir dir;
    synth::FocusStackSettings settings = eightFrames();
    settings.shiftJitter = 5.0;
    const GeneratedStack stack = writeStack(dir, settings);
    const int r = settings.frames - 1;
    cutInput(dir / stack.names[r], kReferenceCut);
    const cv::Size size = cv::Size(640, 480) - kReferenceCut;
    const ToolRun run = runWithReport(dir, stack.names, "STACKALIGN_REFERENCE=last STACKALIGN_CROP=common");
    ASSERT_EQ(run.status, 0) << run.err;

    const json report = json::parse(readBytes(dir / "run.json"));
    const cv::Rect area = rectOf(report.at("covered_area"));
    ASSERT_FALSE(report.at("crop").is_null());
    EXPECT_EQ(rectOf(report.at("crop")), area);
    ASSERT_GT(area.area(), size.area() / 2);
    EXPECT_EQ(area & cv::Rect({0, 0}, size), area) << "within the reference";
    const cv::Mat share = realShare(report.at("frames"), size);
    EXPECT_EQ(lowestIn(share, area), kReal) << "the area holds a pixel of reflected border";
    // Grown by a pixel on any side inside the reference's frame, it would hold one.
    for (const cv::Rect& beyond : stripsAround(area, cv::Rect({0, 0}, size)))
        EXPECT_LT(lowestIn(share, beyond), kReal) << "the area could grow by " << beyond;
    for (int k = 0; k < settings.frames; ++k) EXPECT_EQ(readOutput(dir, k).size(), area.size()) << "frame " << k;
    const cv::Mat input = cv::imread((dir / stack.names[r]).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::norm(readOutput(dir, r), input(area), cv::NORM_INF), 0.0);
    EXPECT_LT(meanDifferenceFromTruth(dir, stack, r, 0, size, area), 1.0) << "frame 0 is warped onto it and cut";
}

enum class Spoil { Blur25, Blur4, Black };

void spoil(const fs::path& path, Spoil how) {
    const cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    cv::Mat spoiled;
    if (how == Spoil::Black) spoiled = cv::Mat::zeros(image.size(), image.type());
    else cv::GaussianBlur(image, spoiled, cv::Size(), how == Spoil::Blur25 ? 25.0 : 4.0);
    cv::imwrite(path.string(), spoiled);
}

struct AutoCase {
    const char* what;
    int spoiled;
    Spoil how;
    int reference;
    const char* reason;
    std::vector<std::string> warnings;
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.what; }

class AutoReference : public testing::TestWithParam<AutoCase> {};

// Auto takes the middle of the frames that confirmed pairs link, among those with half the
// sharpest one's detail: a first frame blurred until no pair confirms it (said to fit frame 1
// only roughly), or blank (said to be taken as unmoved against frame 1), is left out of them; a
// middle frame blurred less, whose
// pairs are still confirmed, is passed over for its neighbour. The other frames land within
// 0.05 px of the truth drawn in the frame chosen.
TEST_P(AutoReference, PassesOverABlurredOrBlankFrame) {
    const AutoCase& c = GetParam();
    TempDir dir;
    const GeneratedStack stack = writeStack(dir, eightFrames());
    spoil(dir / stack.names[c.spoiled], c.how);
    const ToolRun run = runWithReport(dir, stack.names, "STACKALIGN_REFERENCE=auto");
    EXPECT_EQ(run.status, c.warnings.empty() ? 0 : 1) << run.err;
    EXPECT_EQ(messageLines(run.err), c.warnings);

    const json report = json::parse(readBytes(dir / "run.json"));
    EXPECT_EQ(report.at("reference"), c.reference);
    EXPECT_EQ(report.at("reference_reason"), c.reason);
    const json& frames = report.at("frames");
    const cv::Size size(640, 480);
    for (int k = 0; k < static_cast<int>(frames.size()); ++k) {
        if (k == c.spoiled) continue;
        EXPECT_LT(cornerDistance(matrixOf(frames[k].at("transform")), truthOnto(stack.truths, c.reference, k), size),
                  0.05)
            << "frame " << k;
    }
    EXPECT_EQ(frames[c.spoiled].at("confirmed"), c.warnings.empty());
}

const std::vector<std::string> kFirstRough{
    "stackalign: warning: 'frame_0000.png' fits 'frame_0001.png' only roughly (one of them is far out of focus: "
    "within about 7 px at the corners)"};
const std::vector<std::string> kFirstUnmoved{
    "stackalign: warning: no scale and shift found between 'frame_0001.png' and 'frame_0000.png'; 'frame_0000.png' is "
    "taken as unmoved against 'frame_0001.png'"};

INSTANTIATE_TEST_SUITE_P(
    Stacks, AutoReference,
    testing::Values(AutoCase{"BlurredFirstFrame", 0, Spoil::Blur25, 4,
                             "the middle of the 7 frames that confirmed pairs link together (of 8)", kFirstRough},
                    AutoCase{"BlankFirstFrame", 0, Spoil::Black, 4,
                             "the middle of the 7 frames that confirmed pairs link together (of 8)", kFirstUnmoved},
                    AutoCase{"BlurredMiddleFrame", 3, Spoil::Blur4, 2,
                             "the frame nearest the middle of the 8 frames that confirmed pairs link together with at "
                             "least 50% of the detail of the sharpest of them: the middle one, frame 3, has 34%",
                             {}}),
    [](const auto& info) { return std::string(info.param.what); });

// Frames 2 to 5 blank: no pair, bridge or skip links frames 0 and 1 to the last two. With the last
// frame as reference, frame 6 is placed on it, frames 5 down to 1 are each taken as unmoved against
// the one after, and frame 0, linked to frame 1 alone, goes with it: every warning names the frame
// on the reference's side, and the run is incomplete.
TEST(ReferenceFrame, FramesThatNoConfirmedPairLinksToTheReferenceHangOnItsSide) {
    TempDir dir;
    const GeneratedStack stack = writeStack(dir, eightFrames());
    for (int k = 2; k <= 5; ++k) spoil(dir / stack.names[k], Spoil::Black);
    const ToolRun run = runWithReport(dir, stack.names, "STACKALIGN_REFERENCE=last");
    EXPECT_EQ(run.status, 1);
    const auto unmoved = [&](int k) {
        return "stackalign: warning: no scale and shift found between '" + stack.names[k + 1] + "' and '" +
               stack.names[k] + "'; '" + stack.names[k] + "' is taken as unmoved against '" + stack.names[k + 1] + "'";
    };
    EXPECT_EQ(messageLines(run.err),
              (std::vector<std::string>{unmoved(1), unmoved(2), unmoved(3), unmoved(4), unmoved(5),
                                        "stackalign: warning: '" + stack.names[0] + "' is aligned only to '" +
                                            stack.names[1] + "', which could not be aligned itself"}));
    const json report = json::parse(readBytes(dir / "run.json"));
    const json& frames = report.at("frames");
    EXPECT_EQ(report.at("reference"), 7);
    EXPECT_EQ(frames[6].at("confirmed"), true);
    EXPECT_LT(cornerDistance(matrixOf(frames[6].at("transform")), truthOnto(stack.truths, 7, 6), {640, 480}), 0.05);
    for (int k = 0; k <= 5; ++k) EXPECT_EQ(frames[k].at("confirmed"), false) << "frame " << k;
    // Unmoved against frame 6, all of them, and frame 0 where frame 1's pair puts it.
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(matrixOf(frames[k].at("transform")), matrixOf(frames[6].at("transform"))) << "frame " << k;
    const cv::Matx23d zero = matrixOf(frames[0].at("transform")), one = matrixOf(frames[1].at("transform"));
    EXPECT_LT(cornerDistance(zero, one, {640, 480}), 5.0);
    EXPECT_GT(cornerDistance(zero, one, {640, 480}), 1.0);
}

// A frame number below the images given whose image the stack was cut before: the last frame read
// is the reference, and the run says so.
TEST(ReferenceFrame, AFrameNumberLeftOutGivesTheLastFrameReadAndAWarning) {
    TempDir dir;
    std::vector<std::string> names = testsupport::writeShiftedViews(dir.path(), 4);
    names.push_back("notes.txt");
    names.push_back("more.txt");
    std::ofstream(dir / "notes.txt") << "not an image\n";
    std::ofstream(dir / "more.txt") << "not an image either\n";
    const ToolRun run = runWithReport(dir, names, "STACKALIGN_REFERENCE=5");
    EXPECT_EQ(run.status, 1);
    const std::string warning =
        "STACKALIGN_REFERENCE names frame 5, which is left out: the outputs are aligned to the last frame read, '" +
        names[3] + "'";
    EXPECT_EQ(messageLines(run.err),
              (std::vector<std::string>{
                  "stackalign: warning: cannot read image 'notes.txt'; it and the images after it (2 in all) are left out",
                  "stackalign: warning: " + warning}));
    const json report = json::parse(readBytes(dir / "run.json"));
    EXPECT_EQ(report.at("reference"), 3);
    EXPECT_EQ(report.at("reference_reason"), "the last of the 4 frames read, frame 5 being left out");
    EXPECT_EQ(report.at("warnings"), json::array({warning}));
    EXPECT_TRUE(report.at("frames")[3].at("confirmed").is_null());
    EXPECT_EQ(cv::norm(readOutput(dir, 3), cv::imread((dir / names[3]).string(), cv::IMREAD_UNCHANGED), cv::NORM_INF),
              0.0);
}

}  // namespace
}  // namespace stackalign
