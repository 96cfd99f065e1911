// SPDX-License-Identifier: Apache-2.0
// The README's recipes for aligning many stacks, run as the README writes them (GNU parallel,
// xargs -P, and the Slurm job array with a stand-in for sbatch) on folders that a batch must
// align and folders that it must name as failed; the raw developer's recipe; and the recipe that
// aligns with alpha and blends with enfuse.
#include "colour_profiles.h"
#include "exif_blocks.h"
#include "tiff_samples.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::linesOf;
using testsupport::readBytes;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeBytes;
using testsupport::writeShiftedViews;

constexpr const char* kIndent = "    ";

// The indented code block that follows the first occurrence of marker in the README, without
// its indentation.
std::string codeBlockAfter(const std::string& marker) {
    const std::string readme = readBytes(STACKALIGN_README);
    const std::size_t at = readme.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the README no longer says: " << marker;
        return {};
    }
    std::istringstream lines(readme.substr(at));
    std::string line, block, blanks;
    bool inBlock = false;
    while (std::getline(lines, line)) {
        const bool indented = line.rfind(kIndent, 0) == 0;
        if (indented) {
            block += blanks + line.substr(std::string(kIndent).size()) + "\n";
            blanks.clear();
            inBlock = true;
        } else if (line.empty() && inBlock) {
            blanks += "\n";
        } else if (inBlock) {
            break;
        }
    }
    EXPECT_FALSE(block.empty()) << "no code block after: " << marker;
    return block;
}

void writeScript(const fs::path& path, const std::string& text) {
    writeBytes(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// Stands in for sbatch: runs every task of --array=FIRST-LAST%LIMIT one after the other with
// bash, as a job of id 1, its output in the file that the script's --output names, and prints
// "task ID status S" for each.
const char* const kFakeSbatch = R"(#!/bin/bash
set -u
range=${1#--array=}; range=${range%\%*}; script=$2
cpus=$(sed -n 's/^#SBATCH --cpus-per-task=//p' "$script")
output=$(sed -n 's/^#SBATCH --output=//p' "$script")
for ((task = ${range%-*}; task <= ${range#*-}; task++)); do
  log=${output//%A/1}; log=${log//%a/$task}
  SLURM_ARRAY_TASK_ID=$task SLURM_CPUS_PER_TASK=$cpus bash "$script" >"$log" 2>&1
  echo "task $task status $?"
done
)";

// The folders of a batch: each name with whether the batch must align it.
struct StackFolder {
    std::string name;
    bool aligned;
};
const std::vector<StackFolder> kFolders{{"good", true},         {"capital-extension", true},
                                        {"first-broken", false}, {"two-frames", false},
                                        {"no-frames", false}};
const std::set<std::string> kFailedFolders{"first-broken", "two-frames", "no-frames"};
constexpr int kFramesPerStack = 3;

void makeStacks(const fs::path& stacks) {
    for (const StackFolder& folder : kFolders) fs::create_directories(stacks / folder.name);
    writeShiftedViews(stacks / "good", kFramesPerStack, {320, 240}, ".jpg", "f");
    for (const std::string& name : writeShiftedViews(stacks / "capital-extension", kFramesPerStack, {320, 240}, ".jpg", "IMG_"))
        fs::rename(stacks / "capital-extension" / name, stacks / "capital-extension" / (fs::path(name).stem().string() + ".JPG"));
    writeShiftedViews(stacks / "first-broken", kFramesPerStack, {320, 240}, ".jpeg", "f");
    writeBytes(stacks / "first-broken" / "f0.jpeg", "not an image");
    writeShiftedViews(stacks / "two-frames", 2, {320, 240}, ".jpg", "f");
    writeBytes(stacks / "no-frames" / "notes.txt", "frames to come\n");
}

// The folders that lines "failed: [stacks/]FOLDER: ..." name.
std::set<std::string> namedAsFailed(const std::string& text) {
    const std::string lead = "failed: ";
    std::set<std::string> folders;
    for (const std::string& line : linesOf(text)) {
        const std::size_t end = line.find(": ", lead.size());
        if (line.rfind(lead, 0) != 0 || end == std::string::npos) continue;
        folders.insert(fs::path(line.substr(lead.size(), end - lead.size())).filename().string());
    }
    return folders;
}

void expectOutputsOnlyWhereAligned(const fs::path& stacks) {
    for (const StackFolder& folder : kFolders)
        for (int k = 0; k < kFramesPerStack; ++k) {
            const fs::path output = stacks / folder.name / ("a000" + std::to_string(k) + ".tif");
            EXPECT_EQ(fs::exists(output), folder.aligned) << output;
        }
}

// A batch directory: align-stack and align.sbatch from the README, stacks/ with every folder,
// and bin/ with stackalign and the stand-in sbatch first in PATH.
class BatchRecipes : public ::testing::Test {
protected:
    void SetUp() override {
        writeScript(root_ / "align-stack", codeBlockAfter("Save it as `align-stack`"));
        writeScript(root_ / "align.sbatch", codeBlockAfter("as `align.sbatch`"));
        makeStacks(root_ / "stacks");
        fs::create_directories(root_ / "bin");
        fs::create_symlink(testsupport::toolPath(), root_ / "bin/stackalign");
        writeScript(root_ / "bin/sbatch", kFakeSbatch);
    }

    ToolRun runRecipe(const std::string& recipe) {
        return runProgram({"env", "PATH=" + (root_ / "bin").string() + ":" + std::getenv("PATH"),
                           "HOME=" + root_.path().string(), "bash", "-c", "set -e\n" + recipe},
                          root_.path());
    }

    TempDir root_;
};

TEST_F(BatchRecipes, GnuParallelNamesEveryFolderThatFailedAndCountsThem) {
    const ToolRun run = runRecipe(codeBlockAfter("On one machine with GNU parallel"));
    EXPECT_EQ(run.status, static_cast<int>(kFailedFolders.size())) << run.err;
    EXPECT_EQ(namedAsFailed(run.err), kFailedFolders) << run.err;
    expectOutputsOnlyWhereAligned(root_ / "stacks");
}

TEST_F(BatchRecipes, XargsNamesEveryFolderThatFailedAndFails) {
    const ToolRun run = runRecipe(codeBlockAfter("The same with `xargs -P`"));
    EXPECT_EQ(run.status, 123) << run.err;
    EXPECT_EQ(namedAsFailed(run.err), kFailedFolders) << run.err;
    expectOutputsOnlyWhereAligned(root_ / "stacks");
}

TEST_F(BatchRecipes, SlurmArrayFailsTheTasksOfTheFoldersThatFailedAndNamesThemInTheirLogs) {
    const ToolRun run = runRecipe(codeBlockAfter("and submit it from there"));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> stacks = linesOf(readBytes(root_ / "stacks.txt"));
    ASSERT_EQ(stacks.size(), kFolders.size());
    std::set<std::string> failedTasks, namedInLogs;
    for (const std::string& line : linesOf(run.out)) {
        int task = 0, status = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "task %d status %d", &task, &status), 2) << line;
        if (status == 0) continue;
        failedTasks.insert(fs::path(stacks.at(task - 1)).filename().string());
        for (const std::string& folder : namedAsFailed(readBytes(root_ / ("logs/stackalign-1_" + std::to_string(task) + ".log"))))
            namedInLogs.insert(folder);
    }
    EXPECT_EQ(failedTasks, kFailedFolders) << run.out;
    EXPECT_EQ(namedInLogs, kFailedFolders);
    expectOutputsOnlyWhereAligned(root_ / "stacks");
}

TEST_F(BatchRecipes, TwoImagesAreAlignedWithAnEmptyImageDirectory) {
    const fs::path two = root_ / "stacks/two-frames";
    const ToolRun run = runProgram({testsupport::toolPath(), "-a", "xx", "f0.jpg", "f1.jpg"}, two);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(two / "a0000.tif"));
    EXPECT_TRUE(fs::exists(two / "a0001.tif"));
}

// The raw developer's recipe: 16-bit TIFF exports carrying a colour profile and the camera's
// EXIF data, as raw developers write them, aligned at 16 bits into a work folder, cropped, with
// a report; the export folder is only read, output 0 is frame 0's own samples cut to the crop,
// and every output has the crop's size, the profile and the camera's data.
TEST_F(BatchRecipes, RawDevelopmentsAreAlignedAtSixteenBitsIntoAWorkFolderCropped) {
    const fs::path exports = root_ / "Pictures/export/bee";
    fs::create_directories(exports);
    const std::string profile = testsupport::shippedProfile("AdobeRGB1998");
    std::vector<cv::Mat> frames;
    for (const std::string& name : writeShiftedViews(exports, 4, {320, 240}, ".png", "DSC_")) {
        cv::Mat deep;
        cv::imread((exports / name).string()).convertTo(deep, CV_16U, 257.0);
        for (int y = 0; y < deep.rows; ++y) deep.row(y) += cv::Scalar::all(y);  // levels between 8-bit ones
        fs::remove(exports / name);
        testsupport::writeTiffWithExif(exports / (fs::path(name).stem().string() + ".tif"), deep, profile);
        frames.push_back(deep);
    }
    const std::vector<std::string> exported = testsupport::fileNames(exports);

    const ToolRun run = runRecipe(codeBlockAfter("Then align them at 16 bits into a work folder"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testsupport::fileNames(exports), exported) << "the export folder is only read";
    const auto report = nlohmann::json::parse(readBytes(root_ / "work/bee/report.json"));
    const auto& crop = report.at("crop");
    const cv::Rect area(crop.at("x"), crop.at("y"), crop.at("width"), crop.at("height"));
    ASSERT_FALSE(area.empty());
    EXPECT_LT(area.area(), 320 * 240) << "shifted views leave a border to cut";
    for (int k = 0; k < 4; ++k) {
        const fs::path file = root_ / "work/bee" / ("a000" + std::to_string(k) + ".tif");
        const cv::Mat output = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(output.type(), CV_16UC3) << k;
        EXPECT_EQ(output.size(), area.size()) << k;
        EXPECT_TRUE(testsupport::tiffFacts(file).profile == profile) << k;
        const testsupport::ExifFacts facts = testsupport::exifFacts(file);
        EXPECT_EQ(facts.make, testsupport::kTestMake) << k;
        EXPECT_EQ(facts.orientation, 1) << k;
        EXPECT_EQ(facts.pixelWidth, static_cast<std::uint32_t>(area.width)) << k;
        if (k == 0) {
            EXPECT_EQ(cv::norm(output, frames[0](area), cv::NORM_INF), 0);
        }
    }
}

// The blend recipe on frames shifted a pixel apart, each a tenth brighter or darker than the one
// before: every output carries its alpha, marked as such, with the columns its frame does not
// reach transparent (none in output 0), its brightness that of output 0, and enfuse makes the
// blend at the frames' size.
TEST_F(BatchRecipes, FramesAlignedWithTheirAlphaAreBlendedByEnfuse) {
    const fs::path bee = root_ / "stacks/bee";
    fs::create_directories(bee);
    constexpr int kFrames = 4;
    const cv::Size size(320, 240);
    const std::vector<std::string> names = writeShiftedViews(bee, kFrames, size, ".jpg", "IMG_");
    constexpr double kFlicker = 0.1;
    for (int k = 1; k < kFrames; ++k) {
        const std::string path = (bee / names[k]).string();
        cv::Mat frame = cv::imread(path);
        frame.convertTo(frame, -1, k % 2 ? 1.0 + kFlicker : 1.0 - kFlicker);
        cv::imwrite(path, frame, {cv::IMWRITE_JPEG_QUALITY, 95});
    }

    const ToolRun run = runRecipe(codeBlockAfter("From the camera's frames to the blend"));
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Rect middle(size.width / 4, size.height / 4, size.width / 2, size.height / 2);
    cv::Scalar firstMean;
    for (int k = 0; k < kFrames; ++k) {
        const testsupport::StoredTiff output = testsupport::readStoredTiff(bee / ("a000" + std::to_string(k) + ".tif"));
        ASSERT_EQ(output.samples.type(), CV_8UC4) << k;
        const cv::Scalar mean = cv::mean(output.samples(middle));
        if (k == 0) firstMean = mean;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], firstMean[c], 0.01 * firstMean[c]) << k << ": its brightness";
        EXPECT_EQ(output.extraSamples, std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA}) << k;
        cv::Mat alpha;
        cv::extractChannel(output.samples, alpha, 3);
        const int transparent = static_cast<int>(alpha.total()) - cv::countNonZero(alpha);
        if (k == 0) EXPECT_EQ(transparent, 0);
        else EXPECT_GE(transparent, k * size.height) << k << ": the columns its frame does not reach";
    }
    const cv::Mat blend = cv::imread((bee / "bee-fused.tif").string(), cv::IMREAD_COLOR);
    EXPECT_EQ(blend.size(), size);
}

}  // namespace
}  // namespace stackalign
