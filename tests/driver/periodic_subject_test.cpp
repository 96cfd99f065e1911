// SPDX-License-Identifier: Apache-2.0
// Whole runs on generated stacks of a periodic subject (a checkerboard over part of the frame,
// ordinary texture over the rest) that moves a little more than a repeat of the pattern between
// frames: pairs that the images alone leave ambiguous are settled from the pairs around them, so
// that every frame lands where its truth puts it, or are named in a warning and the run ends
// with status 1; never does a run end with status 0 and a frame a whole repeat off.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace stackalign {
namespace {

using testsupport::AlignedRun;
using testsupport::alignIn;
using testsupport::fileNamesOf;
using testsupport::TempDir;

constexpr int kFrames = 8;
constexpr double kDriftShare = 0.027;  // of the width, each frame
constexpr double kPlaced = 0.1;        // pixels at the corners: a frame placed right

struct PeriodicCase {
    const char* name;
    int width, height;
    int period;
    double share;  // of frame 0 under the checkerboard
    unsigned seed;
    int status;    // what the run ends with today
};

// Each stack put a pair or more a whole repeat off before, with status 0 and no warning.
const PeriodicCase kCases[] = {
    {"Period40At1600", 1600, 1200, 40, 0.7, 1, 0},   // frames 1 and on 40 px off
    {"Period16", 640, 480, 16, 0.5, 1, 0},           // frames 5 and on 82 px off
    {"Period24", 640, 480, 24, 0.7, 2, 0},           // every frame 24 px off
    {"Period40", 640, 480, 40, 0.7, 1, 0},           // frames 3 and on up to 311 px off
    {"Period24Unsettled", 640, 480, 24, 0.85, 2, 1},  // frame 7 137 px off
};

void PrintTo(const PeriodicCase& c, std::ostream* os) { *os << c.name; }

class PeriodicSubjects : public ::testing::TestWithParam<PeriodicCase> {};

synth::FocusStackSettings periodicStack(const PeriodicCase& c) {
    synth::FocusStackSettings s;
    s.width = c.width;
    s.height = c.height;
    s.frames = kFrames;
    s.drift = {kDriftShare * c.width, 0.0};
    s.checkerPeriod = c.period;
    s.checkerShare = c.share;
    s.seed = c.seed;
    return s;
}

const std::string kAmbiguous = "' only ambiguously (a pattern repeats every ";

// Every frame lies within kPlaced of its truth, or the run ends with status 1 and the frame is
// named in an "only ambiguously" warning or aligned to one that is (a later frame).
TEST_P(PeriodicSubjects, AreSettledOrWarnedNeverPlacedAWholeRepeatOff) {
    const PeriodicCase& c = GetParam();
    TempDir dir;
    const synth::FocusStackSettings settings = periodicStack(c);
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string()));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const AlignedRun run = alignIn(dir.path(), names);
    std::string warnings;
    int firstWarned = kFrames;
    for (const std::string& line : run.errLines) {
        if (line == "Done") continue;
        warnings += line + "\n";
        for (int k = 1; k < kFrames; ++k)
            if (line.rfind("stackalign: warning: '" + names[k] + "' fits '" + names[k - 1] + kAmbiguous, 0) == 0)
                firstWarned = std::min(firstWarned, k);
    }
    ASSERT_EQ(run.transforms.size(), names.size()) << warnings;
    EXPECT_EQ(run.status, c.status) << warnings;
    for (int k = 1; k < kFrames; ++k) {
        const double error = synth::cornerError(truths[k], run.transforms[k], {c.width, c.height});
        if (run.status == 0 || k < firstWarned) {
            EXPECT_LT(error, kPlaced) << "frame " << k << ", status " << run.status << ", warnings:\n" << warnings;
        }
    }
    if (run.status != 0) {
        EXPECT_LT(firstWarned, kFrames) << warnings;
    }
}

INSTANTIATE_TEST_SUITE_P(Stacks, PeriodicSubjects, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PeriodicCase>& info) { return info.param.name; });

// The pair the pairs around do not settle: its warning, word for word, on standard error and in
// the frame's report, the frame not placed by confirmed pairs and the pair a rough fit.
TEST(PeriodicSubject, AnUnsettledPairIsWarnedAboutWithItsRepeat) {
    const PeriodicCase& c = kCases[4];
    TempDir dir;
    const auto names = fileNamesOf(synth::writeFocusStack(periodicStack(c), dir.path().string()));
    const testsupport::ToolRun run =
        testsupport::runToolInShell("export STACKALIGN_REPORT=report.json; exec \"$@\"", names, dir.path());
    EXPECT_EQ(run.status, 1);
    const std::string warning = "'" + names[7] + "' fits '" + names[6] + kAmbiguous +
                                "17 px, and the pairs around do not settle which repeat is right): it may be off by "
                                "whole repeats";
    EXPECT_EQ(testsupport::linesOf(run.err),
              (std::vector<std::string>{"Done", "Done", "Done", "stackalign: warning: " + warning, "Done"}));
    const nlohmann::json report = nlohmann::json::parse(testsupport::readBytes(dir / "report.json"));
    EXPECT_EQ(report["status"], 1);
    EXPECT_EQ(report["frames"][7]["warnings"], nlohmann::json::array({warning}));
    EXPECT_EQ(report["frames"][7]["confirmed"], false);
    for (const nlohmann::json& pair : report["pairs"])
        if (pair["earlier"] == 6 && pair["later"] == 7) {
            EXPECT_EQ(pair["fit"], "rough");
        }
}

}  // namespace
}  // namespace stackalign
