// SPDX-License-Identifier: Apache-2.0
// Whole runs on generated stacks of a periodic subject (a checkerboard over part of the frame,
// ordinary texture over the rest) that moves a little more than a repeat of the pattern between
// frames: pairs that the images alone leave ambiguous are settled from the pairs around them, so
// that every frame lands where its truth puts it, or are named in a warning and the run ends
// with status 1; never does a run end with status 0 and a frame a whole repeat off. A checkerboard
// over the whole frame leaves nothing to tell the repeats apart.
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

constexpr double kDriftShare = 0.027;  // of the width, each frame
constexpr double kPlaced = 0.1;        // pixels at the corners: a frame placed right

struct PeriodicCase {
    const char* name;
    int width, height, frames;
    int period;
    double share;  // of frame 0 under the checkerboard
    unsigned seed;
    int status;    // what the run ends with
};

// Each stack but the last put a pair or more a whole repeat off before, with status 0 and no
// warning; the pairs around settle them all now. The last has nothing but the pattern.
const PeriodicCase kCases[] = {
    {"Period40At1600", 1600, 1200, 8, 40, 0.7, 1, 0},  // frames 1 and on were 40 px off
    {"Period16", 640, 480, 8, 16, 0.5, 1, 0},          // frames 5 and on 82 px off
    {"Period24", 640, 480, 8, 24, 0.7, 2, 0},          // every frame 24 px off
    {"Period40", 640, 480, 8, 40, 0.7, 1, 0},          // frames 3 and on up to 311 px off
    {"WholeFrameCheckerboard", 640, 480, 3, 24, 1.0, 2, 1},
};

void PrintTo(const PeriodicCase& c, std::ostream* os) { *os << c.name; }

class PeriodicSubjects : public ::testing::TestWithParam<PeriodicCase> {};

synth::FocusStackSettings periodicStack(const PeriodicCase& c) {
    synth::FocusStackSettings s;
    s.width = c.width;
    s.height = c.height;
    s.frames = c.frames;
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
    int firstWarned = c.frames;
    for (const std::string& line : run.errLines) {
        if (line == "Done") continue;
        warnings += line + "\n";
        for (int k = 1; k < c.frames; ++k)
            if (line.rfind("stackalign: warning: '" + names[k] + "' fits '" + names[k - 1] + kAmbiguous, 0) == 0)
                firstWarned = std::min(firstWarned, k);
    }
    ASSERT_EQ(run.transforms.size(), names.size()) << warnings;
    EXPECT_EQ(run.status, c.status) << warnings;
    for (int k = 1; k < c.frames; ++k) {
        const double error = synth::cornerError(truths[k], run.transforms[k], {c.width, c.height});
        if (run.status == 0 || k < firstWarned) {
            EXPECT_LT(error, kPlaced) << "frame " << k << ", status " << run.status << ", warnings:\n" << warnings;
        }
    }
    if (run.status != 0) {
        EXPECT_LT(firstWarned, c.frames) << warnings;
    }
}

INSTANTIATE_TEST_SUITE_P(Stacks, PeriodicSubjects, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PeriodicCase>& info) { return info.param.name; });

// A checkerboard over the whole of three frames: both pairs ambiguous, with no pair around that
// is not, each named in its warning, word for word, on standard error and in its frame's report,
// its frame not placed by confirmed pairs and the pair a rough fit.
TEST(PeriodicSubject, PairsThatNothingSettlesAreWarnedAboutWithTheRepeat) {
    const PeriodicCase& c = kCases[4];
    TempDir dir;
    const auto names = fileNamesOf(synth::writeFocusStack(periodicStack(c), dir.path().string()));
    const testsupport::ToolRun run =
        testsupport::runToolInShell("export STACKALIGN_REPORT=report.json; exec \"$@\"", names, dir.path());
    EXPECT_EQ(run.status, 1);
    const auto warning = [&](int k) {
        return "'" + names[k] + "' fits '" + names[k - 1] + kAmbiguous +
               "17 px, and the pairs around do not settle which repeat is right): it may be off by whole repeats";
    };
    EXPECT_EQ(testsupport::linesOf(run.err),
              (std::vector<std::string>{"Done", "Done", "Done", "stackalign: warning: " + warning(1),
                                        "stackalign: warning: " + warning(2), "Done"}));
    const nlohmann::json report = nlohmann::json::parse(testsupport::readBytes(dir / "report.json"));
    EXPECT_EQ(report["status"], 1);
    for (int k = 1; k < c.frames; ++k) {
        EXPECT_EQ(report["frames"][k]["warnings"], nlohmann::json::array({warning(k)})) << k;
        EXPECT_EQ(report["frames"][k]["confirmed"], false) << k;
    }
    for (const nlohmann::json& pair : report["pairs"]) {
        if (pair["kind"] == "neighbour") {
            EXPECT_EQ(pair["fit"], "rough") << pair;
        }
    }
}

}  // namespace
}  // namespace stackalign
