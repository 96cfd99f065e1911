// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_MOTION=shift: frames that only shift land on their truth with transforms of scale 1;
// frames that also scale are not reported as aligned, pair by pair where each scales by a few
// pixels at the corners, or for the stack where small scales add up.
#include "focus_stack_generator.h"
#include "output_name.h"
#include "report_facts.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace stackalign {
namespace {

using nlohmann::json;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runToolInShell;
using testsupport::TempDir;
using testsupport::ToolRun;

struct ShiftCase {
    const char* what;
    cv::Size size;
    int frames;
    double magnification;  // per frame
    double jitter;         // px
    int status;
    int roughPairs;        // frames that fit their neighbour only roughly: none, or every one
    bool addsUp;           // the run warns that the scales add up
    double maxCornerError;  // px, when the run is complete
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.what; }

class ShiftMotion : public testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftMotion, FitsShiftsAndSaysWhereTheFramesAlsoScale) {
    const ShiftCase& c = GetParam();
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.width = c.size.width;
    settings.height = c.size.height;
    settings.frames = c.frames;
    settings.magnificationPerFrame = c.magnification;
    settings.shiftJitter = c.jitter;
    settings.seed = 23;
    const auto paths = synth::writeFocusStack(settings, dir.path().string(), ".jpg", 95);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(std::filesystem::path(path).filename().string());
    const ToolRun run = runToolInShell("STACKALIGN_MOTION=shift STACKALIGN_REPORT=report.json exec \"$@\"", names,
                                       dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    const json report = json::parse(readBytes(dir / "report.json"));
    EXPECT_EQ(report.at("settings").at("motion"), "shift");

    const std::vector<std::string> messages = messageLines(run.err);
    const std::regex rough("stackalign: warning: 'frame_00(\\d\\d)\\.jpg' fits 'frame_00(\\d\\d)\\.jpg' only roughly "
                           "\\(they differ by more than a shift: about (\\d+) px left at the corners\\)");
    const std::regex addsUp("stackalign: warning: the frames' scales and turns add up: against 'frame_0000\\.jpg', a "
                            "shift leaves .* at 'frame_00(\\d\\d)\\.jpg' \\(STACKALIGN_MOTION=scale-shift follows "
                            "scales, similarity turns as well\\)");
    int roughPairs = 0, sums = 0;
    for (const std::string& line : messages) {
        std::smatch m;
        if (std::regex_match(line, m, rough)) {
            ++roughPairs;
            EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1) << line;
            // What a shift leaves of the pair's scale at the corners, within a pixel.
            const double left = c.magnification * 0.5 * std::hypot(c.size.width - 1, c.size.height - 1);
            EXPECT_NEAR(std::stoi(m[3]), left, 1.0) << line;
        } else if (std::regex_match(line, m, addsUp)) {
            ++sums;
            EXPECT_EQ(std::stoi(m[1]), c.frames - 1) << line;
        } else {
            ADD_FAILURE() << "unexpected: " << line;
        }
    }
    EXPECT_EQ(roughPairs, c.roughPairs);
    EXPECT_EQ(sums, c.addsUp ? 1 : 0);

    const json& frames = report.at("frames");
    ASSERT_EQ(frames.size(), truths.size());
    for (std::size_t k = 0; k < truths.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const cv::Matx23d t = testsupport::matrixOf(frames[k].at("transform"));
        EXPECT_EQ(t(0, 0), 1.0);
        EXPECT_EQ(t(1, 1), 1.0);
        EXPECT_EQ(t(0, 1), 0.0);
        EXPECT_EQ(t(1, 0), 0.0);
        if (c.status == 0) {
            EXPECT_LT(synth::cornerError(truths[k], cv::Mat(t), c.size), c.maxCornerError);
        }
        if (k > 0) {
            EXPECT_EQ(frames[k].at("confirmed").get<bool>(), c.roughPairs == 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, ShiftMotion,
    testing::Values(ShiftCase{"ShiftsOnly", {1200, 800}, 12, 0.0, 1.0, 0, 0, false, 0.05},
                    // Neighbours 10 to 30 px apart: beyond the match filter's radius.
                    ShiftCase{"LargeShifts", {800, 600}, 10, 0.0, 16.0, 0, 0, false, 0.05},
                    // About 7 px at the corners between neighbours.
                    ShiftCase{"BreathingOnePercent", {1200, 800}, 8, 0.01, 1.0, 1, 7, true, 0.0},
                    // 0.7 px between neighbours, 13 px over the stack.
                    ShiftCase{"BreathingATenthOfAPercent", {1200, 800}, 20, 0.001, 1.0, 1, 0, true, 0.0}),
    [](const testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
