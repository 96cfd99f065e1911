// SPDX-License-Identifier: Apache-2.0
// Whole runs on generated stacks whose frames turn a little, pair after pair, about their centre:
// what a scale and a shift cannot follow adds up against frame 0, and the run says so, and fails
// when it leaves too much at the corners.
#include "chain_turn.h"
#include "chain_turn_warning.h"
#include "focus_stack_generator.h"
#include "generated_pairs.h"
#include "in_process_run.h"
#include "pair_transforms.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace stackalign {
namespace {

using testsupport::AlignedRun;
using testsupport::alignIn;
using testsupport::fileNamesOf;
using testsupport::TempDir;

struct ChainTurnCase {
    const char* what;
    cv::Size size;
    int frames;
    double magnification;
    double degreesPerPair;
    int pairWarnings;  // "turned against" warnings of single pairs
    int status;
};

void PrintTo(const ChainTurnCase& c, std::ostream* os) { *os << c.what; }

class ChainTurns : public testing::TestWithParam<ChainTurnCase> {};

// One warning for the run names the frame the turns leave most at, with a figure no smaller than
// what is left there; beyond 5 px the result is incomplete. With STACKALIGN_MOTION=similarity,
// which follows turns, the stack aligns without a word.
TEST_P(ChainTurns, AreReportedWithWhatTheyLeaveAtTheCorners) {
    const ChainTurnCase& c = GetParam();
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.width = c.size.width;
    settings.height = c.size.height;
    settings.frames = c.frames;
    settings.magnificationPerFrame = c.magnification;
    settings.seed = 41;
    const auto paths = synth::writeFocusStack(settings, dir.path().string(), ".jpg", 95);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    std::vector<cv::Mat> trueMaps;  // of each turned frame onto frame 0
    for (int k = 0; k < c.frames; ++k) {
        cv::Matx23d turn;
        const cv::Mat turned = testsupport::turnedFrame(cv::imread(paths[k]), k * c.degreesPerPair, turn);
        cv::imwrite(paths[k], turned, {cv::IMWRITE_JPEG_QUALITY, 95});
        trueMaps.push_back(
            testsupport::afterTurn(pairTransform(truths[k].scale, truths[k].shiftX, truths[k].shiftY), turn));
    }
    const auto names = fileNamesOf(paths);
    const AlignedRun run = alignIn(dir.path(), names);

    EXPECT_EQ(run.status, c.status);
    int pairWarnings = 0;
    std::vector<std::string> chainWarnings;
    for (const std::string& line : run.errLines) {
        if (line.find(" turned against ") != std::string::npos) ++pairWarnings;
        if (line.rfind("stackalign: warning: the frames' turns add up: ", 0) == 0) chainWarnings.push_back(line);
    }
    EXPECT_EQ(pairWarnings, c.pairWarnings);
    ASSERT_EQ(chainWarnings.size(), 1u);
    ASSERT_EQ(run.transforms.size(), names.size());
    std::vector<double> left;
    for (int k = 0; k < c.frames; ++k) left.push_back(cornerDistance(run.transforms[k], trueMaps[k], c.size));
    const int worst = static_cast<int>(std::max_element(left.begin(), left.end()) - left.begin());
    // "... about N px at 'D' (...)" or "... about N px at the corners of 'D' (...)".
    const std::string& said = chainWarnings[0];
    const std::string ending = "' (STACKALIGN_MOTION=similarity follows turns)";
    ASSERT_GT(said.size(), ending.size());
    ASSERT_EQ(said.compare(said.size() - ending.size(), ending.size(), ending), 0) << said;
    const std::size_t nameEnd = said.size() - ending.size();
    const std::size_t nameStart = said.rfind('\'', nameEnd - 1) + 1;
    EXPECT_EQ(said.substr(nameStart, nameEnd - nameStart), names[worst]) << said;
    const std::size_t about = said.rfind("about ");
    ASSERT_NE(about, std::string::npos) << said;
    const double figure = std::stod(said.substr(about + 6));
    EXPECT_GE(figure, left[worst]) << said;
    EXPECT_LE(figure, left[worst] + 2.0) << chainWarnings[0];

    RunOptions similarity;
    similarity.motion = MotionModel::Similarity;
    const AlignedRun followed = alignIn(dir.path(), names, similarity);
    EXPECT_EQ(followed.status, 0);
    EXPECT_EQ(followed.errLines, std::vector<std::string>(4, "Done"));
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, ChainTurns,
    testing::Values(
        // 1.3 px per pair, under the pairs' own warning; 45 px at frame 29.
        ChainTurnCase{"SlowSteadyTurn", {1200, 900}, 30, 0.001, 0.12, 0, 1},
        // About 6 px per pair, each said; 24 px at frame 4.
        ChainTurnCase{"FourTurnedPairs", {1200, 900}, 5, 0.002, 0.46, 4, 1},
        // Half a pixel per pair, 4 px at frame 8: said, and the result stands.
        ChainTurnCase{"SmallSteadyTurn", {1200, 900}, 9, 0.002, 0.04, 0, 0}),
    [](const testing::TestParamInfo<ChainTurnCase>& info) { return std::string(info.param.what); });

StackPair turnedPair(int earlier, int later, PairOutcome::Fit fit, double turn, PairKind kind = PairKind::Neighbour) {
    StackPair pair;
    pair.earlier = earlier;
    pair.later = later;
    pair.kind = kind;
    pair.estimated = true;
    pair.outcome.fit = fit;
    pair.outcome.turn = turn;
    pair.outcome.leftAtCorners = fit == PairOutcome::Fit::None ? -1.0 : 0.5;
    return pair;
}

// The turns add up outwards from the reference: after it as the pairs turn their later frames,
// before it the other way round; across a neighbour pair that places nothing, a confirmed bridge
// from the reference's side carries the turn, one from beyond it does not.
TEST(ChainTurn, AddsUpOutwardsFromTheReference) {
    using Fit = PairOutcome::Fit;
    const std::vector<StackPair> pairs{turnedPair(0, 1, Fit::None, 0.0),      turnedPair(1, 2, Fit::Confirmed, 0.02),
                                       turnedPair(2, 3, Fit::Confirmed, 0.03), turnedPair(3, 4, Fit::None, 0.0),
                                       turnedPair(0, 2, Fit::Confirmed, 0.05, PairKind::Bridge),
                                       turnedPair(2, 4, Fit::Confirmed, 0.08, PairKind::Bridge)};
    const auto angles = [&](int reference) { return chainTurn(pairs, 5, 0.5f, reference).angle; };
    const auto expectAngles = [](const std::vector<double>& angle, const std::vector<double>& expected) {
        ASSERT_EQ(angle.size(), expected.size());
        for (std::size_t k = 0; k < angle.size(); ++k) EXPECT_NEAR(angle[k], expected[k], 1e-12) << "frame " << k;
    };
    expectAngles(angles(0), {0.0, 0.0, 0.02, 0.05, 0.10});
    expectAngles(angles(2), {-0.05, -0.02, 0.0, 0.03, 0.08});
    // Frame 4 reaches frame 3 by no pair, and the bridge to it starts beyond frame 3.
    expectAngles(angles(3), {-0.08, -0.05, -0.03, 0.0, 0.0});
    const ChainTurn turn = chainTurn(pairs, 5, 0.5f, 2);
    EXPECT_EQ(turn.largestPairLeft, (std::vector<double>{1.0, 1.0, 0.0, 1.0, 1.0}));
}

struct WarningCase {
    const char* what;
    std::vector<double> left;             // per frame, what its chain's turn leaves at the corners
    std::vector<double> largestPairLeft;  // per frame, the most one pair on its chain leaves
    std::string message;                  // after the common beginning; empty: no warning
    int frame;
    bool fails;
    int reference = 0;
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.what; }

class ChainTurnWarnings : public testing::TestWithParam<WarningCase> {};

// Frames of 1000x1000 placed at scale 1; the turns are made to leave the given figures.
TEST_P(ChainTurnWarnings, SayWhereTheTurnsAddUpAndFailBeyondFivePixels) {
    const WarningCase& c = GetParam();
    const cv::Size size(1000, 1000);
    const double halfDiagonal = std::hypot(999.0, 999.0) * 0.5;
    ChainTurn turn;
    std::vector<Transform> transforms;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < c.left.size(); ++k) {
        turn.angle.push_back(-std::asin(c.left[k] / halfDiagonal));  // either way round
        turn.largestPairLeft.push_back(c.largestPairLeft[k]);
        transforms.push_back(identityTransform());
        names.push_back(cv::format("f%zu.jpg", k));
    }
    const ChainTurnWarning warning =
        chainTurnWarning(turn, transforms, std::vector<cv::Size>(c.left.size(), size), names, c.reference);
    if (c.message.empty()) {
        EXPECT_EQ(warning.message, "");
        return;
    }
    std::string expected = "the frames' turns add up: against '" + names[c.reference] + "', a scale and a shift leave ";
    expected.append(c.message).append(" (STACKALIGN_MOTION=similarity follows turns)");
    EXPECT_EQ(warning.message, expected);
    EXPECT_EQ(warning.frame, c.frame);
    EXPECT_EQ(warning.fails, c.fails);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, ChainTurnWarnings,
    testing::Values(
        WarningCase{"UnderTwoPixels", {0, 0.8, 1.5, 1.99}, {0, 0.8, 0.8, 0.8}, "", 0, false},
        // One pair turned by 4 px, its own warning says it; what follows adds less than a pixel.
        WarningCase{"OnePairsOwnTurn", {0, 0.1, 4.0, 4.6}, {0, 0.1, 4.0, 4.0}, "", 0, false},
        WarningCase{"AddedUpAtOneFrame", {0, 1.2, 2.3, 1.0}, {0, 1.2, 1.2, 1.2}, "about 3 px at the corners of 'f2.jpg'",
                    2, false},
        WarningCase{"FromOneFrameOnMostAtAnother", {0, 1.5, 2.5, 4.2, 5.0, 4.9}, {0, 1.5, 1.5, 1.5, 1.5, 1.5},
                    "2 px or more at the corners from 'f2.jpg' on, about 5 px at 'f4.jpg'", 4, false},
        WarningCase{"BeyondFivePixelsFails", {0, 2.6, 5.2}, {0, 2.6, 2.6},
                    "about 6 px at the corners of 'f2.jpg'", 2, true},
        // Against frame 4: the frames before it from the one nearest it back, those after it on
        // their side (less, and not said).
        WarningCase{"BeforeTheReference", {5.0, 4.2, 2.5, 1.5, 0, 3.0}, {1.5, 1.5, 1.5, 1.5, 0, 0},
                    "2 px or more at the corners from 'f2.jpg' back, about 5 px at 'f0.jpg'", 0, false, 4},
        WarningCase{"AfterTheReference", {0, 2.2, 0, 2.5, 4.0}, {0, 0, 0, 0, 0},
                    "2 px or more at the corners from 'f3.jpg' on, about 4 px at 'f4.jpg'", 4, false, 2}),
    [](const testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
