// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_CROP=common where the common area degenerates: frames that drift so far that they
// share less than a quarter of the reference are written whole, with a warning and status 1;
// a frame that no confirmed pair places (taken as unmoved) does not cut the others' outputs,
// and its own output is cut like theirs.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "output_name.h"
#include "report_facts.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace stackalign {
namespace {

using json = nlohmann::json;
using testsupport::fileNamesOf;
using testsupport::linesOf;
using testsupport::readBytes;
using testsupport::rectOf;
using testsupport::TempDir;
using testsupport::ToolRun;

const cv::Size kSize(640, 480);
constexpr int kFrames = 11;

ToolRun runCropped(const std::vector<std::string>& names, const TempDir& dir) {
    return testsupport::runToolInShell("export STACKALIGN_CROP=common STACKALIGN_REPORT=run.json; exec \"$@\"", names,
                                       dir.path());
}

// The lines of standard error but the four "Done" lines.
std::vector<std::string> messagesOf(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(err))
        if (line != "Done") lines.push_back(line);
    return lines;
}

struct DriftCase {
    const char* name;
    double drift;  // pixels a frame, to the right
    bool cropped;
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class DriftingStacks : public testing::TestWithParam<DriftCase> {};

// Ten steps of 40 pixels leave 240 of the 640 columns in common (and most of the rows), over a
// quarter of the frame; of 50 pixels, 140 columns, under it.
TEST_P(DriftingStacks, AreCroppedOnlyToAQuarterOfTheReferenceOrMore) {
    const DriftCase& c = GetParam();
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.width = kSize.width;
    settings.height = kSize.height;
    settings.frames = kFrames;
    settings.drift = {c.drift, 0.0};
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string()));
    const ToolRun run = runCropped(names, dir);
    const json report = json::parse(readBytes(dir / "run.json"));
    const cv::Rect common = rectOf(report.at("covered_area"));
    ASSERT_FALSE(common.empty());
    EXPECT_EQ(common.area() >= kSize.area() / 4, c.cropped) << common;
    if (c.cropped) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(messagesOf(run.err), std::vector<std::string>{});
        EXPECT_EQ(rectOf(report.at("crop")), common);
    } else {
        const std::string warning = "the aligned frames have only " + std::to_string(common.width) + " x " +
                                    std::to_string(common.height) +
                                    " px in common, under a quarter of the reference (640 x 480); the outputs are "
                                    "not cropped";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(messagesOf(run.err), std::vector<std::string>{"stackalign: warning: " + warning});
        EXPECT_TRUE(report.at("crop").is_null());
        EXPECT_EQ(report.at("warnings"), json::array({warning}));
        EXPECT_EQ(report.at("status"), 1);
    }
    const cv::Size written = c.cropped ? common.size() : kSize;
    for (int k = 0; k < kFrames; ++k)
        EXPECT_EQ(cv::imread((dir / makeOutputName(k)).string()).size(), written) << k;
}

INSTANTIATE_TEST_SUITE_P(Stacks, DriftingStacks,
                         testing::Values(DriftCase{"SharingOverAQuarter", 40.0, true},
                                         DriftCase{"SharingUnderAQuarter", 50.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frame 3 replaced by a small frame of another scene, which no pair places and which lies, unmoved,
// over the top left corner of the reference: the crop is what the other frames share, and frame
// 3's output is cut to it too.
TEST(CommonArea, LeavesOutAFrameTakenAsUnmoved) {
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.width = 1200;
    settings.height = 900;
    settings.frames = 6;
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string()));
    cv::imwrite((dir / names[3]).string(), testsupport::texturedImage({400, 300}, 9));
    const ToolRun run = runCropped(names, dir);
    EXPECT_EQ(run.status, 1);
    const std::string unmoved = "stackalign: warning: no scale and shift found between '" + names[2] + "' and '" +
                                names[3] + "'; '" + names[3] + "' is taken as unmoved against '" + names[2] + "'";
    EXPECT_EQ(messagesOf(run.err), std::vector<std::string>{unmoved});
    const json report = json::parse(readBytes(dir / "run.json"));
    EXPECT_EQ(report.at("frames").at(3).at("confirmed"), false);
    ASSERT_FALSE(report.at("crop").is_null());
    const cv::Rect crop = rectOf(report.at("crop"));
    // The generated stack moves by a few pixels and magnifies by 0.3% a frame.
    EXPECT_GT(crop.width, 1150) << crop;
    EXPECT_GT(crop.height, 860) << crop;
    EXPECT_LT(rectOf(report.at("covered_area")).width, 400) << "every output, frame 3's among them";
    for (int k = 0; k < settings.frames; ++k)
        EXPECT_EQ(cv::imread((dir / makeOutputName(k)).string()).size(), crop.size()) << k;
}

}  // namespace
}  // namespace stackalign
