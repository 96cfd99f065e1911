// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_TRANSFORMS: an earlier run's report applied to a copy of its stack writes the same
// files, applied to the same shots at twice the size it places every frame on the truth at that
// size, and a report that does not fit or is not sound is a usage error before anything is
// written.
#include "exif_blocks.h"
#include "focus_stack_generator.h"
#include "output_name.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>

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

// Copies the frames into a directory of their own and returns the bare file names in the order of
// the paths. A run started in that directory can take these names as its arguments, and the index
// of a name stays the frame number. fs::copy_file throws when the target exists, so two paths with
// the same file name cannot silently replace each other.
std::vector<std::string> copyFrames(const std::vector<std::string>& paths, const fs::path& directory) {
    fs::create_directories(directory);
    std::vector<std::string> names;
    for (const std::string& path : paths) {
        names.push_back(fs::path(path).filename().string());
        fs::copy_file(path, directory / names.back());
    }
    return names;
}

// Reads the first two rows and three columns of a JSON matrix. A missing row or entry, or one that
// is not a number, throws through at() or get() and fails the test; entries beyond 2x3 are
// ignored. Doubles are kept as doubles, so two matrices can be compared for exact equality.
cv::Mat matrixOf(const json& value) {
    cv::Mat m(2, 3, CV_64F);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) m.at<double>(r, c) = value.at(r).at(c).get<double>();
    return m;
}

// The whole error output expected of a run that applies a report. It is compared as a complete
// list of lines, so one extra warning fails the test. The stacks of 6 and of 8 frames are both
// held to these same four lines.
const std::vector<std::string> kFourDone(4, "Done");

// One pair of runs on one generated stack. The turn and the magnification describe the stack and
// have to suit the motion model named in the settings: the shift case sets the magnification to 0,
// since a shift cannot express a change of scale, and only the similarity case turns its frames.
struct SameBytesCase {
    const char* what;
    const char* settings;  // of both runs
    double turnPerFrame;   // degrees, of the generated stack
    bool exif;             // the frames carry the test camera's EXIF data
    double magnificationPerFrame = 0.01;
};

// GoogleTest finds this overload by the namespace of the argument and prints the case name with
// it; otherwise a failing case would be shown as raw bytes.
void PrintTo(const SameBytesCase& c, std::ostream* os) { *os << c.what; }

class SameStack : public testing::TestWithParam<SameBytesCase> {};

// The run with the transforms of its own report writes every output byte for byte as the run
// that estimated them, with the crop, the depth, the EXIF data and the motion model as that run
// had them; its
// report says the transforms were applied: no pair, no frame confirmed by pairs.
TEST_P(SameStack, WritesTheSameFilesAsTheRunThatEstimatedTheTransforms) {
    const SameBytesCase& c = GetParam();
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.frames = 6;
    settings.magnificationPerFrame = c.magnificationPerFrame;
    settings.shiftJitter = 4.0;
    settings.rotationPerFrame = c.turnPerFrame;
    settings.seed = 11;
    const auto paths = synth::writeFocusStack(settings, (dir / "stack").string(), ".jpg", 95);
    if (c.exif)
        for (const std::string& path : paths) testsupport::embedTestExif(path);
    // Each run gets its own copy of the frames because both write outputs of the same names; in
    // one directory the second run would replace the files it is to be compared with.
    const auto names = copyFrames(paths, dir / "estimated");
    copyFrames(paths, dir / "applied");

    // Both runs share these settings, so the source of the transforms is the one intended
    // difference. The space before STACKALIGN_THREADS separates it from the settings of the case.
    const std::string both = std::string(c.settings) + " STACKALIGN_THREADS=3";
    const ToolRun estimated = runToolWith(both + " STACKALIGN_REPORT=run.json", names, dir / "estimated");
    ASSERT_EQ(estimated.status, 0) << estimated.err;
    // The path is relative to the directory of the second run, and its report must repeat it as it
    // was given, not resolved, which is checked further down.
    const ToolRun applied = runToolWith(both + " STACKALIGN_TRANSFORMS=../estimated/run.json STACKALIGN_REPORT=again.json",
                                    names, dir / "applied");
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(linesOf(applied.err), kFourDone);

    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string output = makeOutputName(static_cast<int>(k));
        EXPECT_EQ(readBytes(dir / "applied" / output), readBytes(dir / "estimated" / output)) << output;
    }
    // Equal bytes would also result if both runs had dropped the EXIF data, so one output is
    // checked for actually having it.
    if (c.exif) {
        EXPECT_TRUE(testsupport::exifFacts(dir / "applied/a0001.tif").hasExif);
    }
    const json first = json::parse(readBytes(dir / "estimated/run.json"));
    const json again = json::parse(readBytes(dir / "applied/again.json"));
    EXPECT_EQ(again.at("status"), 0);
    EXPECT_EQ(again.at("settings").at("transforms"), "../estimated/run.json");
    EXPECT_EQ(again.at("settings").at("motion"), first.at("settings").at("motion"));
    EXPECT_EQ(again.at("pairs"), json::array());
    // The estimating run must list pairs; without this, the empty list of the second run would
    // tell nothing about whether estimation was skipped.
    EXPECT_FALSE(first.at("pairs").empty());
    EXPECT_EQ(again.at("crop"), first.at("crop"));
    EXPECT_EQ(again.at("covered_area"), first.at("covered_area"));
    EXPECT_EQ(again.at("reference"), first.at("reference"));
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const json& frame = again.at("frames").at(k);
        // The norm must be exactly 0: the frames have the size the report gives, so the transforms
        // need no rescaling and must come through being written as text and read back without
        // losing a digit.
        EXPECT_EQ(cv::norm(matrixOf(frame.at("transform")), matrixOf(first.at("frames").at(k).at("transform"))), 0.0);
        // The three keys must exist and hold null: at() throws on a key that is absent, so leaving
        // them out of the report would fail as well.
        EXPECT_TRUE(frame.at("pair_transform").is_null());
        EXPECT_TRUE(frame.at("confirmed").is_null());
        EXPECT_TRUE(frame.at("residual").is_null());
    }
}

// Besides the default settings, the cases cover a cropped 16-bit run with EXIF data, the other two
// motion models, and a reference that is not frame 0, where frame 0 itself may carry a transform
// other than the identity.
INSTANTIATE_TEST_SUITE_P(
    Settings, SameStack,
    testing::Values(SameBytesCase{"Plain", "STACKALIGN_MEMORY=64M", 0.0, false},
                    SameBytesCase{"CroppedAtSixteenBitsWithExifReadAgain",
                                  "STACKALIGN_CROP=common STACKALIGN_DEPTH=16 STACKALIGN_METADATA=exif "
                                  "STACKALIGN_MEMORY=1M",
                                  0.0, true},
                    SameBytesCase{"Similarity", "STACKALIGN_MOTION=similarity", 0.3, false},
                    SameBytesCase{"Shift", "STACKALIGN_MOTION=shift", 0.0, false, 0.0},
                    SameBytesCase{"OntoTheMiddleFrameCropped", "STACKALIGN_REFERENCE=middle STACKALIGN_CROP=common",
                                  0.0, false}),
    [](const auto& info) { return std::string(info.param.what); });

// Previews at half the size are aligned; their report, applied to the full-size frames, places
// every frame on its truth at full size, and every output is its input warped by the transform
// the new report gives it.
TEST(AppliedTransforms, APreviewsReportPlacesTheFullSizeFramesOnTheirTruth) {
    TempDir dir;
    synth::FocusStackSettings settings;
    settings.width = 960;
    settings.height = 640;
    settings.frames = 8;
    settings.magnificationPerFrame = 0.025;  // frame 7 at a scale of 0.84: a pixel-centre slip shows
    settings.shiftJitter = 3.0;
    settings.seed = 5;
    // PNG keeps the pixels without loss, so the inputs read again below are the very pixels the
    // tool was given.
    const auto paths = synth::writeFocusStack(settings, (dir / "full").string(), ".png");
    const auto truths = synth::readTruthFile((dir / "full/truth.txt").string());
    fs::create_directories(dir / "previews");
    std::vector<std::string> names;
    for (const std::string& path : paths) {
        names.push_back(fs::path(path).filename().string());
        cv::Mat preview;
        // Area averaging at 0.5 makes each preview pixel the mean of a 2x2 block, so preview pixel
        // x is centred at 2x + 0.5 in the full frame, not at 2x. The transforms have to be carried
        // between the sizes by that rule. The previews keep the full frames' names, so one list
        // serves both runs.
        cv::resize(cv::imread(path, cv::IMREAD_UNCHANGED), preview, {}, 0.5, 0.5, cv::INTER_AREA);
        ASSERT_TRUE(cv::imwrite((dir / "previews" / names.back()).string(), preview));
    }
    const ToolRun previews = runToolWith("STACKALIGN_REPORT=previews.json", names, dir / "previews");
    ASSERT_EQ(previews.status, 0) << previews.err;
    const ToolRun full =
        runToolWith("STACKALIGN_TRANSFORMS=../previews/previews.json STACKALIGN_REPORT=full.json", names, dir / "full");
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(linesOf(full.err), kFourDone);

    const json report = json::parse(readBytes(dir / "full/full.json"));
    EXPECT_EQ(report.at("settings").at("transforms"), "../previews/previews.json");
    EXPECT_EQ(report.at("pairs"), json::array());
    const cv::Size size(settings.width, settings.height);
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const cv::Mat transform = matrixOf(report.at("frames").at(k).at("transform"));
        // With centres at 2x + 0.5, a preview map a * x + u becomes a * X + 2u + 0.5 * (1 - a) at
        // full size. For frame 7, with a near 0.84, the last term is about 0.08 px. Merely
        // doubling the shift would leave that error at every corner, which is more than the 0.05
        // allowed.
        EXPECT_LT(synth::cornerError(truths[k], transform, size), 0.05);
        const cv::Mat input = cv::imread(paths[k], cv::IMREAD_UNCHANGED);
        cv::Mat expected = input;
        // The transform maps input positions to output positions, and warpAffine inverts it itself
        // as no inverse flag is given. Frame 0 is the reference here, so its output is compared
        // with the input directly.
        if (k > 0) cv::warpAffine(input, expected, transform, size, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        const cv::Mat output =
            cv::imread((dir / "full" / makeOutputName(static_cast<int>(k))).string(), cv::IMREAD_UNCHANGED);
        // The sizes must agree before the norm is taken, because cv::norm throws on matrices of
        // different sizes. The norm is the largest difference of any single channel value, so one
        // level of rounding is allowed and no more.
        ASSERT_EQ(output.size(), size);
        EXPECT_LE(cv::norm(output, expected, cv::NORM_INF), 1.0);
    }
}

// A report with one thing wrong, and the message it gets.
struct HostileCase {
    const char* what;
    std::function<void(json&)> change;  // of a sound report of the run's three frames
    std::string text;                   // the report's text instead, when change is empty
    std::string path;                   // STACKALIGN_TRANSFORMS
    std::string error;                  // after "stackalign: error: "
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class HostileReport : public testing::TestWithParam<HostileCase> {};

// The expected line is this prefix followed by the error text of the case, which therefore begins
// with the quoted path.
constexpr const char* kPrefix = "stackalign: error: STACKALIGN_TRANSFORMS: ";

// Three shifted views of 320x240 and the report of their run.
json soundReport(const fs::path& directory, std::vector<std::string>& names) {
    // Runs the tool once on the views and leaves only the views behind. The report is parsed into
    // memory before its file is deleted, and whatever does not start with "p" is removed as output
    // of the run, so a later listing shows just what the next run adds. The status is checked with
    // EXPECT because the fatal ASSERT macros need a function that returns void.
    fs::create_directories(directory);
    names = testsupport::writeShiftedViews(directory, 3);
    const ToolRun run = runToolWith("STACKALIGN_REPORT=sound.json", names, directory);
    EXPECT_EQ(run.status, 0) << run.err;
    json report = json::parse(readBytes(directory / "sound.json"));
    for (const std::string& name : fileNames(directory))
        if (name != "sound.json" && name.rfind("p", 0) != 0) fs::remove(directory / name);
    fs::remove(directory / "sound.json");
    return report;
}

TEST_P(HostileReport, IsAUsageErrorBeforeAnythingIsWritten) {
    const HostileCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> names;
    json report = soundReport(dir.path(), names);
    // This folder is the target of the case that names a directory. It has to be made after
    // soundReport, whose clean-up would remove an empty folder of this name.
    fs::create_directories(dir / "folder");
    // An empty function means the case supplies raw text, which allows reports that are not even
    // JSON. The cases with a path of their own also get a bad.json, but the tool is not pointed at
    // it.
    if (c.change) {
        c.change(report);
        writeBytes(dir / "bad.json", report.dump());
    } else {
        writeBytes(dir / "bad.json", c.text);
    }
    // The listing is taken after the bad report is in place, so any difference afterwards comes
    // from the tool. It also shows that new.json, the report this run was asked for, is not
    // written on a usage error.
    const auto before = fileNames(dir.path());
    const ToolRun run = runToolWith("STACKALIGN_REPORT=new.json STACKALIGN_TRANSFORMS='" + c.path + "'", names, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>{kPrefix + c.error});
    EXPECT_EQ(fileNames(dir.path()), before);
}

// Builds a case that edits the parsed sound report and saves it as bad.json. One thing is altered
// per case, so the expected message can be tied to it.
HostileCase changed(const char* what, std::function<void(json&)> change, const std::string& error) {
    return {what, std::move(change), "", "bad.json", "'bad.json'" + error};
}

// Builds a case whose file holds exactly this text; the null function makes the test take the raw
// text.
HostileCase text(const char* what, const std::string& text, const std::string& error) {
    return {what, nullptr, text, "bad.json", "'bad.json'" + error};
}

// The size limit for three frames: 1048576 + 3 * 16384 = 1097728 bytes. The case just above it is
// a file of 1097729 spaces, and /dev/zero never ends, so the reader has to stop at the limit
// instead of reading to the end.
const std::string kLimit = std::to_string((1 << 20) + 3 * (16 << 10));

// Byte positions count from 1: the unfinished object is 24 bytes long, so its error is at byte 25,
// just past the end, and the 0xff byte is the 18th. The deeply nested text has 200000 bytes, below
// the size limit, so it reaches the depth check. 1e400 exceeds the range of a double. The shift
// limit is 8 * 320 = 2560 px, and the far shift of -1e30 is reported by its magnitude.
INSTANTIATE_TEST_SUITE_P(
    Reports, HostileReport,
    testing::Values(
        HostileCase{"Missing", nullptr, "{}", "missing.json", "'missing.json' cannot be read: No such file or directory"},
        HostileCase{"AFolder", nullptr, "{}", "folder", "'folder' cannot be read: Is a directory"},
        text("Larger", std::string((1 << 20) + 3 * (16 << 10) + 1, ' '),
             " is larger than " + kLimit + " bytes, more than a report of 3 frames takes"),
        HostileCase{"AnEndlessStream", nullptr, "{}", "/dev/zero",
                    "'/dev/zero' is larger than " + kLimit + " bytes, more than a report of 3 frames takes"},
        text("NotJson", "{\"version\": \"20180802\", ", " is not JSON: a syntax error at byte 25"),
        text("NotUtf8", "{\"version\": \"2018\xff\"}", " is not JSON: a syntax error at byte 18"),
        text("NestedTooDeep", std::string(100000, '[') + std::string(100000, ']'),
             " nests more than 16 levels deep"),
        text("AHugeNumber", "{\"status\": 1e400}", " holds a number out of range"),
        text("AnArray", "[]", " is not a JSON object"),
        changed("NoVersion", [](json& r) { r.erase("version"); }, ": version is missing"),
        changed("AnotherVersion", [](json& r) { r["version"] = "20180801"; },
                ": version must be 20180802, this tool's"),
        changed("AnIncompleteRun", [](json& r) { r["status"] = 1; },
                ": status must be 0: the run it reports ended with status 1, and only a complete run's transforms "
                "are applied"),
        changed("StatusAsText", [](json& r) { r["status"] = "0"; }, ": status must be a whole number"),
        changed("NoMotion", [](json& r) { r["settings"].erase("motion"); }, ": settings.motion is missing"),
        changed("AnotherMotion", [](json& r) { r["settings"]["motion"] = "affine"; },
                ": settings.motion must be \"scale-shift\", \"similarity\" or \"shift\""),
        changed("FewerFrames", [](json& r) { r["frames"].erase(2); },
                ": frames must be a list of 3 frames, one per image, not of 2"),
        changed("NoTransform", [](json& r) { r["frames"][1].erase("transform"); },
                ": frames[1].transform is missing"),
        changed("ATransformOfText", [](json& r) { r["frames"][1]["transform"][0][2] = "1.5"; },
                ": frames[1].transform must be a 2x3 matrix of numbers"),
        changed("AThreeByThreeTransform", [](json& r) { r["frames"][2]["transform"].push_back({0, 0, 1}); },
                ": frames[2].transform must be a 2x3 matrix of numbers"),
        changed("AZeroWidth", [](json& r) { r["frames"][2]["size"]["width"] = 0; },
                ": frames[2].size.width must be a whole number from 1 to 2147483647"),
        changed("AFractionalHeight", [](json& r) { r["frames"][2]["size"]["height"] = 240.5; },
                ": frames[2].size.height must be a whole number from 1 to 2147483647"),
        changed("ATurnOfAScaleShiftRun",
                [](json& r) {
                    // The two off-diagonal entries have opposite signs, as in a true turn, so the
                    // matrix is refused for the motion model of the run and not for its form.
                    r["frames"][1]["transform"][0][1] = -0.01;
                    r["frames"][1]["transform"][1][0] = 0.01;
                },
                ": frames[1].transform must be a scale and a shift ([[a, 0, u], [0, a, v]]) in the report of a "
                "scale-shift run"),
        changed("AStretchOfASimilarityRun",
                [](json& r) {
                    // Only the first diagonal entry is changed and the second stays as the run
                    // gave it, so the two axes no longer share one scale.
                    r["settings"]["motion"] = "similarity";
                    r["frames"][1]["transform"][0][0] = 1.01;
                },
                ": frames[1].transform must be a similarity ([[a, -b, u], [b, a, v]])"),
        changed("AScaleOfAShiftRun",
                [](json& r) {
                    // Both diagonal entries get the same value, which a scale-shift run could
                    // report; it is wrong only because the report now claims a shift run.
                    r["settings"]["motion"] = "shift";
                    r["frames"][1]["transform"][0][0] = r["frames"][1]["transform"][1][1] = 1.002;
                },
                ": frames[1].transform must be a shift ([[1, 0, u], [0, 1, v]]) in the report of a shift run"),
        changed("FrameZeroMoved", [](json& r) { r["frames"][0]["transform"][1][2] = 0.5; },
                ": frames[0].transform must be the identity"),
        changed("NoReference", [](json& r) { r.erase("reference"); }, ": reference is missing"),
        changed("AReferenceBeyondTheFrames", [](json& r) { r["reference"] = 3; },
                ": reference must be a frame number from 0 to 2"),
        changed("TheReferenceMoved",
                [](json& r) {
                    // With frame 1 as the reference, frame 0 may have any valid transform and is
                    // given one. The error names frame 1, which shows that the identity is
                    // required of the reference and not of frame 0 as such.
                    r["reference"] = 1;
                    r["frames"][0]["transform"] = r["frames"][1]["transform"];
                },
                ": frames[1].transform must be the identity"),
        changed("AScaleNoRunGives",
                [](json& r) { r["frames"][2]["transform"][0][0] = r["frames"][2]["transform"][1][1] = 2.5; },
                ": frames[2].transform must be a scale from 0.5 to 2, not 2.5"),
        changed("AFarShift", [](json& r) { r["frames"][1]["transform"][0][2] = -1e30; },
                ": frames[1].transform must be a shift of at most 8 times the larger side of frame 0 (2560 px), not "
                "1e+30")),
    [](const auto& info) { return std::string(info.param.what); });

// Frames that are not the reported ones at one scale are found once they are read, before
// anything is written.
TEST(AppliedTransforms, FramesOfOtherProportionsAreAUsageErrorBeforeAnythingIsWritten) {
    // Frame 0 sets one factor for the whole stack. Frames of 640x400 against a reported 320x240
    // give 640 / 320 = 2 by their width, so a height of 480 is expected and frame 0 itself is
    // refused. In the last case frame 0 fits at 2, and frame 1, left at its reported size, is the
    // one named.
    const struct {
        const char* what;
        std::vector<cv::Size> sizes;  // of the three frames the report is applied to
        std::string error;
    } table[] = {
        {"OnePixelWider", {{320, 240}, {320, 240}, {322, 240}},
         "'p2.png' is 322x240, not 320x240 (frames[2].size in '../sound.json', 320x240, times 1 as for frame 0)"},
        {"AnotherAspect", {{640, 400}, {640, 400}, {640, 400}},
         "'p0.png' is 640x400, not 640x480 (frames[0].size in '../sound.json', 320x240, times 2 as for frame 0)"},
        {"OneFrameNotResized", {{640, 480}, {320, 240}, {640, 480}},
         "'p1.png' is 320x240, not 640x480 (frames[1].size in '../sound.json', 320x240, times 2 as for frame 0)"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> names;
        // soundReport also fills the names, so this has to come before the loop that writes the
        // frames under them. The report and the earlier views lie outside the frames directory,
        // which then holds nothing but the resized inputs when it is listed.
        writeBytes(dir / "sound.json", soundReport(dir / "earlier", names).dump());
        fs::create_directories(dir / "frames");
        for (std::size_t k = 0; k < names.size(); ++k)
            ASSERT_TRUE(cv::imwrite((dir / "frames" / names[k]).string(), testsupport::texturedImage(c.sizes[k], 3)));
        const auto before = fileNames(dir / "frames");
        const ToolRun run =
            runToolWith("STACKALIGN_REPORT=new.json STACKALIGN_TRANSFORMS=../sound.json", names, dir / "frames");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(linesOf(run.err), std::vector<std::string>{kPrefix + c.error});
        EXPECT_EQ(fileNames(dir / "frames"), before);
    }
}

// A variable that is set but empty is refused, not treated as unset, which would quietly estimate
// the transforms instead. The message has no colon after the variable name, so it is written out
// here without kPrefix.
TEST(AppliedTransforms, AnEmptySettingIsAUsageError) {
    TempDir dir;
    const auto names = testsupport::writeShiftedViews(dir.path(), 3);
    const auto before = fileNames(dir.path());
    const ToolRun run = runToolWith("STACKALIGN_TRANSFORMS=", names, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err),
              std::vector<std::string>{"stackalign: error: STACKALIGN_TRANSFORMS must name a file, not ''"});
    EXPECT_EQ(fileNames(dir.path()), before);
}

}  // namespace
}  // namespace stackalign
