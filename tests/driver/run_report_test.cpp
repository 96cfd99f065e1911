// SPDX-License-Identifier: Apache-2.0
// The report that STACKALIGN_REPORT asks for: transforms against a generated stack's truth, the
// covered area against the borders of the warped frames, messages per frame, the settings, and
// the usage errors of a path it cannot be written to.
#include "focus_stack_generator.h"
#include "output_name.h"
#include "report_facts.h"
#include "run_report.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::fileNames;
using testsupport::kReal;
using testsupport::linesOf;
using testsupport::lowestIn;
using testsupport::matrixOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::realShare;
using testsupport::rectOf;
using testsupport::runToolInShell;
using testsupport::stripsAround;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeShiftedViews;

// Runs the tool in directory with STACKALIGN_REPORT (and the settings, NAME=VALUE ...) exported.
ToolRun runReported(const std::string& reportPath, const std::vector<std::string>& arguments,
                    const fs::path& directory, const std::string& settings = "") {
    return runToolInShell("export STACKALIGN_REPORT=" + reportPath + " " + settings + "; exec \"$@\"", arguments,
                          directory);
}

cv::Matx23d truthMatrix(const synth::FrameTruth& truth) {
    return {truth.scale, 0, truth.shiftX, 0, truth.scale, truth.shiftY};
}

// The map of frame k onto frame k-1 from the maps of both onto frame 0.
cv::Matx23d pairOf(const cv::Matx23d& previous, const cv::Matx23d& current) {
    const double s = current(0, 0) / previous(0, 0);
    return {s, 0, (current(0, 2) - previous(0, 2)) / previous(0, 0), 0, s, (current(1, 2) - previous(1, 2)) / previous(0, 0)};
}

// Largest distance between where two maps put the corners of a frame of size.
double cornerDistance(const cv::Matx23d& a, const cv::Matx23d& b, cv::Size size) {
    double largest = 0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0}) {
            const cv::Vec2d d = a * cv::Vec3d(x, y, 1) - b * cv::Vec3d(x, y, 1);
            largest = std::max(largest, std::hypot(d[0], d[1]));
        }
    return largest;
}

TEST(RunReport, TransformsMatchTheTruthAndTheCoveredAreaTheWarpedBorders) {
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.frames = 6;
    settings.magnificationPerFrame = 0.01;
    settings.shiftJitter = 4.0;
    settings.seed = 7;
    const auto paths = synth::writeFocusStack(settings, (dir / "stack").string(), ".jpg", 95);
    const auto truths = synth::readTruthFile((dir / "stack/truth.txt").string());
    fs::create_directories(dir / "reports");
    // "-a" with 2 + the length of "stack/": the run works inside stack/, the report path is
    // taken from the directory the run started in.
    std::vector<std::string> arguments{"-a", std::string(2 + std::string("stack/").size(), 'x')};
    for (const std::string& path : paths) arguments.push_back("stack/" + fs::path(path).filename().string());
    const ToolRun run = runReported("reports/run.json", arguments, dir.path(),
                                    "STACKALIGN_THREADS=2 STACKALIGN_MEMORY=64M");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fileNames(dir / "reports"), std::vector<std::string>{"run.json"}) << "a temporary file is left";

    const json report = json::parse(readBytes(dir / "reports/run.json"));
    EXPECT_EQ(report.at("version"), "20180802");
    EXPECT_EQ(report.at("status"), 0);
    EXPECT_EQ(report.at("settings").at("threads"), 2);
    EXPECT_EQ(report.at("settings").at("memory_budget"), 64 << 20);
    EXPECT_EQ(report.at("settings").at("image_directory"), "stack/");
    EXPECT_EQ(report.at("errors"), json::array());
    const json& frames = report.at("frames");
    ASSERT_EQ(frames.size(), paths.size());
    const cv::Size size(settings.width, settings.height);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const json& frame = frames[k];
        EXPECT_EQ(frame.at("index"), k);
        EXPECT_EQ(frame.at("input"), fs::path(paths[k]).filename().string());
        EXPECT_EQ(frame.at("output"), "a000" + std::to_string(k) + ".tif");
        EXPECT_TRUE(fs::exists(dir / "stack" / frame.at("output").get<std::string>()));
        EXPECT_EQ(frame.at("warnings"), json::array());
        EXPECT_EQ(frame.at("errors"), json::array());
        const cv::Matx23d transform = matrixOf(frame.at("transform"));
        EXPECT_LT(cornerDistance(transform, truthMatrix(truths[k]), size), 0.25);
        if (k == 0) {
            EXPECT_TRUE(frame.at("pair_transform").is_null());
            EXPECT_TRUE(frame.at("confirmed").is_null());
            EXPECT_TRUE(frame.at("residual").is_null()) << "frame 0 is placed by no pair, the skip pair from it neither";
            continue;
        }
        EXPECT_EQ(frame.at("confirmed"), true);
        EXPECT_TRUE(frame.at("residual").is_number());
        const cv::Matx23d truePair = pairOf(truthMatrix(truths[k - 1]), truthMatrix(truths[k]));
        EXPECT_LT(cornerDistance(matrixOf(frame.at("pair_transform")), truePair, size), 0.25);
    }

    const json& area = report.at("covered_area");
    const cv::Rect covered(area.at("x"), area.at("y"), area.at("width"), area.at("height"));
    const cv::Size reference(report.at("reference_size").at("width"), report.at("reference_size").at("height"));
    EXPECT_EQ(reference, size);
    const cv::Mat share = realShare(frames, reference);
    ASSERT_FALSE(covered.empty());
    EXPECT_EQ(lowestIn(share, covered), kReal) << "the area holds a pixel of reflected border";
    // One more column or row on any side that is not the frame's own border holds one.
    const cv::Rect frameArea({0, 0}, reference);
    for (const cv::Rect& beyond : stripsAround(covered, frameArea))
        EXPECT_LT(lowestIn(share, beyond), kReal) << "the area could grow by " << beyond;
    EXPECT_NE(covered, frameArea) << "the stack's shifts leave a border somewhere";
}

// Every setting that changes what a run writes is in the report's settings, at its default when
// the variable is unset.
TEST(RunReport, SettingsNameEverySettingTheRunRanWith) {
    const struct {
        const char* settings;
        json expected;
    } table[] = {
        {"",
         {{"motion", "scale-shift"},
          {"depth", 8},
          {"metadata", nullptr},
          {"crop", nullptr},
          {"transforms", nullptr},
          {"mask", nullptr}}},
        {"STACKALIGN_MOTION=shift STACKALIGN_MASK=mask.png", {{"motion", "shift"}, {"mask", "mask.png"}}},
        {"STACKALIGN_MOTION=similarity STACKALIGN_DEPTH=16 STACKALIGN_METADATA=exif STACKALIGN_CROP=common",
         {{"motion", "similarity"}, {"depth", 16}, {"metadata", "exif"}, {"crop", "common"}}},
        {"STACKALIGN_DEPTH=8", {{"motion", "scale-shift"}, {"depth", 8}, {"metadata", nullptr}, {"crop", nullptr}}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        const auto names = writeShiftedViews(dir.path(), 3);
        cv::Mat mask(240, 320, CV_8U, cv::Scalar(255));
        mask(cv::Rect(0, 0, 80, 60)).setTo(0);
        ASSERT_TRUE(cv::imwrite((dir / "mask.png").string(), mask));
        const ToolRun run = runReported("run.json", names, dir.path(), c.settings);
        ASSERT_EQ(run.status, 0) << run.err;
        const json settings = json::parse(readBytes(dir / "run.json")).at("settings");
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(settings.at(key), value) << key;
    }
}

// The map of a frame onto frame 0 that the truth gives, turn included.
cv::Matx23d turnedTruthMatrix(const synth::FrameTruth& truth) {
    const double c = truth.scale * std::cos(truth.rotation), s = truth.scale * std::sin(truth.rotation);
    return {c, -s, truth.shiftX, s, c, truth.shiftY};
}

// With the similarity model the transforms turn, and the covered area stays inside every
// output's real pixels.
TEST(RunReport, TurnedTransformsAndACoveredAreaOfRealPixelsOnly) {
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.frames = 6;
    settings.magnificationPerFrame = 0.01;
    settings.shiftJitter = 4.0;
    settings.rotationPerFrame = 0.2;
    settings.seed = 7;
    const auto paths = synth::writeFocusStack(settings, dir.path().string(), ".jpg", 95);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
    const ToolRun run = runReported("run.json", names, dir.path(), "STACKALIGN_MOTION=similarity");
    ASSERT_EQ(run.status, 0) << run.err;

    const json report = json::parse(readBytes(dir / "run.json"));
    const json& frames = report.at("frames");
    ASSERT_EQ(frames.size(), paths.size());
    const cv::Size size(settings.width, settings.height);
    for (std::size_t k = 1; k < frames.size(); ++k) {
        const cv::Matx23d transform = matrixOf(frames[k].at("transform"));
        EXPECT_NE(transform(1, 0), 0.0) << k;
        EXPECT_LT(cornerDistance(transform, turnedTruthMatrix(truths[k]), size), 0.1) << k;
    }
    const json& area = report.at("covered_area");
    const cv::Rect covered(area.at("x"), area.at("y"), area.at("width"), area.at("height"));
    ASSERT_GT(covered.area(), size.area() / 2);
    EXPECT_EQ(lowestIn(realShare(frames, size), covered), kReal) << "the area holds a pixel of reflected border";
}

struct CropCase {
    const char* what;
    std::string settings;
    double rotationPerFrame;
};

void PrintTo(const CropCase& c, std::ostream* os) { *os << c.what; }

class Crop : public testing::TestWithParam<CropCase> {};

// STACKALIGN_CROP=common cuts every output to the covered area: the uncropped output cut to it,
// byte for byte in its pixels, and nothing in it from outside any frame (each frame, a constant
// colour, warped by its transform onto black fills the rectangle).
TEST_P(Crop, OutputsAreTheUncroppedOnesCutToAnAreaOfRealPixels) {
    const CropCase& c = GetParam();
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.frames = 5;
    settings.magnificationPerFrame = 0.01;
    settings.shiftJitter = 6.0;
    settings.rotationPerFrame = c.rotationPerFrame;
    settings.seed = 11;
    const auto paths = synth::writeFocusStack(settings, dir.path().string(), ".png", 0);
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
    fs::create_directories(dir / "whole");
    fs::create_directories(dir / "cropped");
    const ToolRun whole = runReported("whole.json", names, dir.path(), c.settings + " STACKALIGN_OUTPUT=whole");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const ToolRun cropped =
        runReported("cropped.json", names, dir.path(), c.settings + " STACKALIGN_OUTPUT=cropped STACKALIGN_CROP=common");
    ASSERT_EQ(cropped.status, 0) << cropped.err;
    EXPECT_EQ(messageLines(cropped.err), std::vector<std::string>{});

    const json wholeReport = json::parse(readBytes(dir / "whole.json"));
    const json report = json::parse(readBytes(dir / "cropped.json"));
    EXPECT_TRUE(wholeReport.at("crop").is_null());
    ASSERT_FALSE(report.at("crop").is_null());
    const cv::Rect area = rectOf(report.at("crop"));
    EXPECT_EQ(area, rectOf(report.at("covered_area")));
    const cv::Size size(settings.width, settings.height);
    ASSERT_FALSE(area.empty());
    EXPECT_NE(area, cv::Rect({0, 0}, size)) << "the stack's shifts leave a border somewhere";
    EXPECT_EQ(lowestIn(realShare(report.at("frames"), size), area), kReal) << "a pixel from outside a frame";
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string output = makeOutputName(static_cast<int>(k));
        const cv::Mat expected = cv::imread((dir / "whole" / output).string(), cv::IMREAD_UNCHANGED);
        const cv::Mat written = cv::imread((dir / "cropped" / output).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.size(), area.size()) << output;
        EXPECT_EQ(cv::norm(written, expected(area), cv::NORM_INF), 0) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Crop,
                         testing::Values(CropCase{"ScaleAndShift", "", 0.0},
                                         CropCase{"Turned", "STACKALIGN_MOTION=similarity", 0.3}),
                         [](const auto& info) { return std::string(info.param.what); });

// Strips of one scene, each overlapping the next by half: the last lies beside the first, and
// no pixel is common to all. The outputs stay whole, with a warning and status 1.
TEST(Crop, FramesWithoutACommonAreaAreWrittenWholeWithAWarning) {
    TempDir dir;
    const cv::Mat scene = testsupport::texturedImage({800, 300}, 5);
    std::vector<std::string> names;
    for (int k = 0; k < 3; ++k) {
        names.push_back("strip" + std::to_string(k) + ".png");
        cv::imwrite((dir / names.back()).string(), scene(cv::Rect(k * 200, 0, 400, 300)));
    }
    const ToolRun run = runReported("run.json", names, dir.path(), "STACKALIGN_CROP=common");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(messageLines(run.err),
              std::vector<std::string>{
                  "stackalign: warning: the aligned frames have no area in common; the outputs are not cropped"});
    const json report = json::parse(readBytes(dir / "run.json"));
    EXPECT_TRUE(report.at("crop").is_null());
    EXPECT_EQ(report.at("warnings"),
              json::array({"the aligned frames have no area in common; the outputs are not cropped"}));
    const cv::Matx23d last = matrixOf(report.at("frames").at(2).at("transform"));
    EXPECT_NEAR(last(0, 2), 400, 1) << "the strips are aligned";
    for (std::size_t k = 0; k < names.size(); ++k)
        EXPECT_EQ(cv::imread((dir / makeOutputName(static_cast<int>(k))).string()).size(), cv::Size(400, 300)) << k;
}

// Frames four apart are refined from their neighbours' composed fit, listed as skip pairs, and
// place the frames together with the neighbour pairs: on a stack of large, irregular steps with
// flicker and jumping focus, the small errors of the neighbour pairs then add up to half as much
// (worst frame 0.007 pixel; 0.014 by the neighbour pairs alone).
TEST(RunReport, SkipPairsKeepTheNeighbourPairsErrorsFromAddingUp) {
    TempDir dir;
    const synth::FocusStackSettings settings = synth::largeStepStack(1600, 1000, 32, 1);
    const auto paths = synth::writeFocusStack(settings, dir.path().string(), ".jpg", 90);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
    const ToolRun run = runReported("run.json", names, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;

    const json report = json::parse(readBytes(dir / "run.json"));
    const json& frames = report.at("frames");
    ASSERT_EQ(frames.size(), paths.size());
    const cv::Size size(settings.width, settings.height);
    double worst = 0.0;
    for (std::size_t k = 1; k < frames.size(); ++k)
        worst = std::max(worst, synth::cornerError(truths[k], cv::Mat(matrixOf(frames[k].at("transform"))), size));
    EXPECT_LT(worst, 0.010);
    std::vector<int> skipped;
    for (const json& pair : report.at("pairs")) {
        if (pair.at("kind") != "skip") continue;
        EXPECT_EQ(pair.at("later").get<int>() - pair.at("earlier").get<int>(), 4) << pair.dump();
        EXPECT_EQ(pair.at("fit"), "confirmed") << pair.dump();
        EXPECT_EQ(pair.at("kept"), true) << pair.dump();
        skipped.push_back(pair.at("later"));
    }
    std::vector<int> every;
    for (int k = 4; k < static_cast<int>(frames.size()); ++k) every.push_back(k);
    EXPECT_EQ(skipped, every);
}

TEST(RunReport, NamesEveryMessageWithItsFrameAndTheRunsStatus) {
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 4);
    cv::imwrite((dir / names[2]).string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
    names.push_back("gone.png");
    fs::create_directories(dir / "a0001.tif");  // the output cannot take this name
    const ToolRun run = runReported("report.json", names, dir.path());
    ASSERT_EQ(run.status, 1) << run.err;
    const json report = json::parse(readBytes(dir / "report.json"));
    EXPECT_EQ(report.at("status"), 1);
    const json& frames = report.at("frames");
    ASSERT_EQ(frames.size(), 5u);
    // Every message on standard error is in the report, with the frame it is about.
    std::vector<std::string> reported;
    for (const json& frame : frames) {
        for (const json& warning : frame.at("warnings")) reported.push_back("stackalign: warning: " + warning.get<std::string>());
        for (const json& error : frame.at("errors")) reported.push_back("stackalign: error: " + error.get<std::string>());
    }
    std::vector<std::string> printed = messageLines(run.err);
    std::sort(reported.begin(), reported.end());
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(reported, printed);
    EXPECT_EQ(frames[1].at("confirmed"), true);
    EXPECT_TRUE(frames[1].at("output").is_null());
    EXPECT_EQ(frames[1].at("errors"), json::array({"cannot write 'a0001.tif': Is a directory"}));
    EXPECT_EQ(frames[2].at("output"), "a0002.tif");
    EXPECT_EQ(frames[2].at("confirmed"), false);  // blank: nothing to confirm
    EXPECT_EQ(frames[2].at("warnings").size(), 1u);
    EXPECT_TRUE(frames[2].at("residual").is_null());
    EXPECT_EQ(frames[4].at("warnings"), json::array({"cannot read image 'gone.png'; it and the images after it (1 in all) are left out"}));
    // The blank frame keeps the alignment of the frame before; the frame after it is placed by
    // a pair that skips it, three pixels along as the views are, with no warning.
    EXPECT_EQ(frames[2].at("pair_transform"), json::parse("[[1, 0, 0], [0, 1, 0]]"));
    EXPECT_EQ(frames[2].at("transform"), frames[1].at("transform"));
    EXPECT_EQ(frames[3].at("confirmed"), true);
    EXPECT_EQ(frames[3].at("warnings").size(), 0u);
    EXPECT_LT(cv::norm(cv::Mat(matrixOf(frames[3].at("transform"))), cv::Mat(cv::Matx23d(1, 0, 3, 0, 1, 0)), cv::NORM_INF),
              0.01);
    bool bridged = false;
    for (const json& pair : report.at("pairs"))
        if (pair.at("earlier") == 1 && pair.at("later") == 3)
            bridged = pair.at("kind") == "bridge" && pair.at("fit") == "confirmed" && pair.at("kept") == true;
    EXPECT_TRUE(bridged) << report.at("pairs").dump();
    const json& left = frames[4];
    EXPECT_EQ(left.at("input"), "gone.png");
    EXPECT_TRUE(left.at("output").is_null());
    EXPECT_TRUE(left.at("transform").is_null());
    EXPECT_TRUE(left.at("size").is_null());
}

TEST(RunReport, JsonIsValidUtf8WhateverTheNames) {
    RunReport report;
    report.frames.resize(1);
    report.frames[0].input = "caf\xe9 \"1\"\\\n\x01\xe2\x82\xac.jpg";  // Latin-1 é, quotes, control bytes, UTF-8 €
    const json parsed = json::parse(reportJson(report));
    EXPECT_EQ(parsed.at("frames").at(0).at("input"), "caf\xef\xbf\xbd \"1\"\\\n\x01\xe2\x82\xac.jpg");
    EXPECT_TRUE(parsed.at("reference_size").is_null());
    EXPECT_TRUE(parsed.at("covered_area").is_null());
}

// Memory that runs out while the outputs are written (every large allocation fails once two are
// in place, the images being read again for their warp): the report lists exactly the outputs
// renamed into place, and the error.
TEST(RunReport, ListsTheOutputsInPlaceWhenMemoryRunsOutWhileWriting) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocator must come first; another cannot be loaded before it";
#endif
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 4);
    const ToolRun run = runReported("run.json", names, dir.path(),
                                    "STACKALIGN_THREADS=1 STACKALIGN_MEMORY=1 STACKALIGN_TEST_OUTPUTS_BEFORE_FAILURE=2 "
                                    "LD_PRELOAD=" STACKALIGN_ALLOCATION_FAILURE);
    EXPECT_EQ(run.status, 1);
    const std::string outOfMemory =
        "out of memory; free memory or raise the limit (ulimit -v, the control group's memory.max) and run again";
    EXPECT_EQ(messageLines(run.err), std::vector<std::string>{"stackalign: error: " + outOfMemory});
    std::vector<std::string> expectedFiles{"a0000.tif", "a0001.tif"};
    expectedFiles.insert(expectedFiles.end(), names.begin(), names.end());
    expectedFiles.push_back("run.json");
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(fileNames(dir.path()), expectedFiles);
    const json report = json::parse(readBytes(dir / "run.json"));
    EXPECT_EQ(report.at("status"), 1);
    EXPECT_EQ(report.at("errors"), json::array({outOfMemory}));
    std::vector<json> outputs;
    for (const json& frame : report.at("frames")) outputs.push_back(frame.at("output"));
    EXPECT_EQ(outputs, (std::vector<json>{"a0000.tif", "a0001.tif", nullptr, nullptr}));
}

struct PathCase {
    const char* what;
    std::string path;
    std::string error;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }

class ReportPath : public testing::TestWithParam<PathCase> {};

TEST_P(ReportPath, IsAUsageErrorBeforeAnythingIsRead) {
    const PathCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "folder/fifo").c_str(), 0600), 0);
    // Images that do not exist: reading them would end the run with status 1.
    const ToolRun run = runReported("'" + c.path + "'", {"p0.png", "p1.png", "p2.png"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>{"stackalign: error: " + c.error});
    EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"folder"});
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReportPath,
    testing::Values(PathCase{"Empty", "", "STACKALIGN_REPORT must name a file, not ''"},
                    PathCase{"Folder", "folder/", "STACKALIGN_REPORT must name a file, not 'folder/'"},
                    PathCase{"Dots", "folder/..", "STACKALIGN_REPORT must name a file, not 'folder/..'"},
                    PathCase{"MissingFolder", "missing/report.json",
                             "cannot write the report 'missing/report.json': No such file or directory"},
                    PathCase{"ExistingFolder", "folder", "cannot write the report 'folder': Is a directory"},
                    PathCase{"UnderAFile", "/dev/null/report.json",
                             "cannot write the report '/dev/null/report.json': Not a directory"},
                    PathCase{"AnInput", "p1.png", "the report 'p1.png' would replace the input 'p1.png'"},
                    PathCase{"AnInputByAnotherPath", "folder/../p2.png",
                             "the report 'folder/../p2.png' would replace the input 'p2.png'"},
                    PathCase{"AnOutput", "./a0002.tif", "the report './a0002.tif' would replace the output 'a0002.tif'"},
                    PathCase{"AFifoWithoutAReader", "folder/fifo",
                             "cannot write the report 'folder/fifo': No such device or address"}),
    [](const auto& info) { return std::string(info.param.what); });

// A report file that someone else owns in a sticky directory (as in /tmp) cannot be replaced
// by this user: found at the start, not after the run.
TEST(ReportPath, OfAnotherUsersFileInAStickyDirectoryIsAUsageError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as a user of its own";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    testsupport::writeBytes(dir / "run.json", "someone else's");
    const std::string user = std::to_string(50000 + ::getpid() % 10000);
    TempDir place;
    std::string whyNot;
    const std::string tool = testsupport::toolCopyForUser(place, user, dir.path(), whyNot);
    if (tool.empty()) GTEST_SKIP() << whyNot;
    const ToolRun run = testsupport::runBinaryInShell(tool,
                                                      "export STACKALIGN_REPORT=run.json; exec setpriv --reuid=" +
                                                          user + " --regid=" + user + " --clear-groups \"$@\"",
                                                      {"p0.png", "p1.png", "p2.png"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err),
              std::vector<std::string>{"stackalign: error: cannot write the report 'run.json': Operation not permitted"});
    EXPECT_EQ(readBytes(dir / "run.json"), "someone else's");
    EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"run.json"});
}

// A block device is never written into nor replaced (made in the test's directory, so that a
// fault replaces that node, not the system's).
TEST(ReportPath, OfABlockDeviceIsAUsageError) {
    TempDir dir;
    if (::mknod((dir / "disk").c_str(), S_IFBLK | 0600, ::makedev(7, 0)) != 0)
        GTEST_SKIP() << "cannot make a device here";
    const ToolRun run = runReported("disk", {"p0.png", "p1.png", "p2.png"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>{"stackalign: error: cannot write the report 'disk': not a "
                                                         "regular file, a FIFO or a character device"});
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "disk").c_str(), &info), 0);
    EXPECT_TRUE(S_ISBLK(info.st_mode));
    EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"disk"});
}

struct StreamCase {
    const char* what;
    std::string report;  // STACKALIGN_REPORT
    std::string reader;  // shell that reads it into got.json in the background, or empty
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }

class ReportStream : public testing::TestWithParam<StreamCase> {};

// A FIFO, a device or a link to one, or a link to standard output as /dev/stdout is, is written
// into as it is, never replaced by a file. (Made in the test's directory: a fault would replace
// them, not the system's.)
TEST_P(ReportStream, IsWrittenStraightIntoAndStaysWhatItWas) {
    const StreamCase& c = GetParam();
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "link");
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    if (c.report == "null" && ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device here";
    const ToolRun run = runToolInShell("export STACKALIGN_REPORT=" + c.report + "; " + c.reader +
                                           " \"$@\"; status=$?; wait; exit $status",
                                       names, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = c.report == "stdout" ? run.out.substr(run.out.find('{'))
                             : c.reader.empty()       ? std::string("{}")
                                                      : readBytes(dir / "got.json");
    EXPECT_NO_THROW(json::parse(text)) << text;
    if (!c.reader.empty()) {
        EXPECT_EQ(json::parse(text).at("frames").size(), 3u);
    }
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_symlink(dir / "stdout"));
    if (c.report == "null") {
        ASSERT_EQ(::lstat((dir / "null").c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReportStream,
                         testing::Values(StreamCase{"AFifo", "fifo", "cat fifo > got.json &"},
                                         StreamCase{"ALinkToAFifo", "link", "cat fifo > got.json &"},
                                         StreamCase{"ALinkToStandardOutput", "stdout", ""},
                                         StreamCase{"ACharacterDevice", "null", ""}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
