// SPDX-License-Identifier: Apache-2.0
// Whole runs on generated stacks with a frame in the middle that no scale and shift (nor a
// similarity) relates to its neighbours: a frame of another scene, a frame turned by 90 or 180
// degrees. Such a frame is named and left unmoved, and no run depends on the estimation's draws.
#include "focus_stack_generator.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::AlignedRun;
using testsupport::alignIn;
using testsupport::fileNamesOf;
using testsupport::TempDir;

enum class Unrelated {
    None,          // every frame as generated
    AnotherScene,  // the same frame of a stack of another seed
    QuarterTurn,   // turned by 90 degrees (and so of another shape)
    HalfTurn,      // turned by 180 degrees
};

struct UnrelatedCase {
    const char* what;
    synth::FocusStackSettings settings;
    const char* extension;
    Unrelated unrelated;
    MotionModel motion;
};

void PrintTo(const UnrelatedCase& c, std::ostream* os) { *os << c.what; }

constexpr int kUnrelatedFrame = 3;

// The stack written to dir, frame kUnrelatedFrame spoiled as the case says; the names and the truths.
std::vector<std::string> writeStack(const UnrelatedCase& c, const fs::path& dir, std::vector<synth::FrameTruth>& truths) {
    const auto names = fileNamesOf(synth::writeFocusStack(c.settings, dir.string(), c.extension));
    truths = synth::readTruthFile((dir / "truth.txt").string());
    const std::string path = (dir / names.at(kUnrelatedFrame)).string();
    cv::Mat frame = cv::imread(path, cv::IMREAD_COLOR);
    switch (c.unrelated) {
    case Unrelated::None: return names;
    case Unrelated::AnotherScene: {
        synth::FocusStackSettings other = c.settings;
        other.seed += 50;
        frame = synth::renderFocusFrame(other, kUnrelatedFrame);
        break;
    }
    case Unrelated::QuarterTurn: cv::rotate(frame, frame, cv::ROTATE_90_CLOCKWISE); break;
    case Unrelated::HalfTurn: cv::rotate(frame, frame, cv::ROTATE_180); break;
    }
    cv::imwrite(path, frame);
    return names;
}

synth::FocusStackSettings stack(int width, int height, int frames, unsigned seed) {
    synth::FocusStackSettings settings;
    settings.width = width;
    settings.height = height;
    settings.frames = frames;
    settings.magnificationPerFrame = 0.004;
    settings.shiftJitter = 1.5;
    settings.seed = seed;
    return settings;
}

synth::FocusStackSettings turning(synth::FocusStackSettings settings, double degrees) {
    settings.rotationPerFrame = degrees;
    return settings;
}

std::vector<std::string> warningsOf(const AlignedRun& run) {
    std::vector<std::string> warnings;
    for (const auto& line : run.errLines)
        if (line != "Done") warnings.push_back(line);
    return warnings;
}

AlignedRun runWith(const fs::path& dir, const std::vector<std::string>& names, MotionModel motion,
                   std::optional<unsigned> seed = std::nullopt) {
    RunOptions options;
    options.motion = motion;
    options.samplingSeed = seed;
    return alignIn(dir, names, options);
}

class UnrelatedFrames : public testing::TestWithParam<UnrelatedCase> {};

// The frame gets "no scale and shift found" and its neighbour's placement, never an arbitrary
// model; the frames after it are placed across it as if it were not there.
TEST_P(UnrelatedFrames, AreReportedAndTakenAsUnmoved) {
    const UnrelatedCase& c = GetParam();
    TempDir dir;
    std::vector<synth::FrameTruth> truths;
    const auto names = writeStack(c, dir.path(), truths);
    const AlignedRun run = runWith(dir.path(), names, c.motion);

    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> warnings = warningsOf(run);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string& earlier = names[kUnrelatedFrame - 1];
    const std::string& later = names[kUnrelatedFrame];
    EXPECT_EQ(warnings[0], "stackalign: warning: no scale and shift found between '" + earlier + "' and '" + later +
                               "'; '" + later + "' is taken as unmoved against '" + earlier + "'");
    ASSERT_EQ(run.transforms.size(), names.size());
    EXPECT_EQ(cv::norm(run.transforms[kUnrelatedFrame], run.transforms[kUnrelatedFrame - 1], cv::NORM_INF), 0.0);
    const cv::Size size(c.settings.width, c.settings.height);
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (static_cast<int>(k) == kUnrelatedFrame) continue;
        EXPECT_LT(synth::cornerError(truths[k], run.transforms[k], size), 0.1) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, UnrelatedFrames,
    testing::Values(
        UnrelatedCase{"AnotherScene", stack(800, 600, 6, 12), ".png", Unrelated::AnotherScene, MotionModel::ScaleShift},
        UnrelatedCase{"AnotherSceneSimilarity", stack(1024, 768, 6, 2), ".png", Unrelated::AnotherScene,
                      MotionModel::Similarity},
        UnrelatedCase{"QuarterTurn", stack(800, 600, 6, 3), ".jpg", Unrelated::QuarterTurn, MotionModel::ScaleShift},
        UnrelatedCase{"HalfTurn", stack(800, 600, 6, 4), ".jpg", Unrelated::HalfTurn, MotionModel::ScaleShift},
        UnrelatedCase{"HalfTurnSimilarity", stack(640, 480, 7, 1), ".jpg", Unrelated::HalfTurn,
                      MotionModel::Similarity}),
    [](const testing::TestParamInfo<UnrelatedCase>& info) { return std::string(info.param.what); });

class SamplingSeeds : public testing::TestWithParam<UnrelatedCase> {};

// The estimation draws its samples from a seed; whatever the seed, every frame gets the very same
// transform and the run the same status and words.
TEST_P(SamplingSeeds, GiveBitIdenticalTransforms) {
    const UnrelatedCase& c = GetParam();
    TempDir dir;
    std::vector<synth::FrameTruth> truths;
    const auto names = writeStack(c, dir.path(), truths);
    const AlignedRun reference = runWith(dir.path(), names, c.motion, 1u);
    ASSERT_EQ(reference.transforms.size(), names.size());
    for (const unsigned seed : {2u, 3u, 1234567u}) {
        const AlignedRun run = runWith(dir.path(), names, c.motion, seed);
        EXPECT_EQ(run.status, reference.status) << "seed " << seed;
        EXPECT_EQ(run.errLines, reference.errLines) << "seed " << seed;
        ASSERT_EQ(run.transforms.size(), names.size());
        for (std::size_t k = 0; k < names.size(); ++k)
            EXPECT_EQ(cv::norm(run.transforms[k], reference.transforms[k], cv::NORM_INF), 0.0)
                << "seed " << seed << ", frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, SamplingSeeds,
    testing::Values(
        UnrelatedCase{"ScaleShift", stack(800, 600, 7, 3), ".jpg", Unrelated::None, MotionModel::ScaleShift},
        UnrelatedCase{"Similarity", stack(800, 600, 7, 3), ".jpg", Unrelated::None, MotionModel::Similarity},
        UnrelatedCase{"SimilarityTurning", turning(stack(800, 600, 7, 5), 0.5), ".jpg", Unrelated::None,
                      MotionModel::Similarity},
        UnrelatedCase{"AnotherSceneSimilarity", stack(1024, 768, 6, 2), ".png", Unrelated::AnotherScene,
                      MotionModel::Similarity},
        UnrelatedCase{"HalfTurnSimilarity", stack(640, 480, 7, 1), ".jpg", Unrelated::HalfTurn,
                      MotionModel::Similarity}),
    [](const testing::TestParamInfo<UnrelatedCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
