// SPDX-License-Identifier: Apache-2.0
// The real binary on small generated stacks in temporary directories.
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::messageLines;
using testsupport::runInProcess;
using testsupport::runTool;
using testsupport::TempDir;
using testsupport::texturedImage;
using testsupport::writeShiftedViews;

// Runs the tool on small textured views written into a fresh temporary directory, then checks four
// things: exit status, standard output, standard error and the files left behind. Most tests start
// the binary as a child process; the last runs it in-process, because a child's working directory
// cannot be seen from here. Outputs are named by position, a0000.tif for the first image, whatever
// the inputs are called. The statuses expected are 0 for a complete run, 1 for an image that could
// not be read, aligned or written, and 2 for unusable arguments.
const std::string kVersionLine = "Version number is '20180802'";

// Size and type are compared first because cv::norm throws on arrays that differ in either; the
// short circuit turns a mismatch into false. A maximum norm of 0 means no channel of any pixel
// differs.
bool sameImage(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(Run, FewerThanThreeArgumentsPrintOnlyTheVersion) {
    const std::vector<std::vector<std::string>> table{{}, {"p0.png"}, {"p0.png", "p1.png"}};
    for (const auto& arguments : table) {
        TempDir dir;
        writeShiftedViews(dir.path(), 2);
        // Listed before the run, so that the comparison at the end shows the run added and removed
        // nothing.
        const auto before = fileNames(dir.path());
        const auto run = runTool(arguments, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, kVersionLine + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(fileNames(dir.path()), before);
    }
}

TEST(Run, ThreeImagesWithoutDirectoryOptionAreWrittenInTheCurrentDirectory) {
    TempDir dir;
    const auto names = writeShiftedViews(dir.path(), 3);
    const auto run = runTool(names, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    for (int i = 0; i < 3; ++i) {
        // IMREAD_UNCHANGED keeps the file's own type; the default flag converts to 8-bit BGR and
        // would hide a wrong channel count.
        const cv::Mat out = cv::imread((dir / ("a000" + std::to_string(i) + ".tif")).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(out.empty()) << i;
        EXPECT_EQ(out.type(), CV_8UC3);
        EXPECT_EQ(out.size(), cv::Size(320, 240));
    }
    EXPECT_TRUE(sameImage(cv::imread((dir / "a0000.tif").string()), cv::imread((dir / "p0.png").string())));
}

// "ignored" names no file, yet the run must end with 0 and exactly three outputs: an argument
// before "-a" is not taken as an image.
TEST(Run, DirectoryOptionReadsAndWritesInTheImageDirectory) {
    TempDir dir;
    fs::create_directory(dir / "set");
    writeShiftedViews(dir / "set", 3);
    // "set/" is four bytes, so the length argument has six.
    const auto run = runTool({"ignored", "-a", "xxxxxx", "set/p0.png", "set/p1.png", "set/p2.png"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fileNames(dir / "set"),
              (std::vector<std::string>{"a0000.tif", "a0001.tif", "a0002.tif", "p0.png", "p1.png", "p2.png"}));
    EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"set"});
}

TEST(Run, GreyInputIsWrittenAsThreeChannelsAtItsOwnSize) {
    TempDir dir;
    writeShiftedViews(dir.path(), 3, {200, 150});
    cv::Mat grey;
    cv::cvtColor(texturedImage({120, 90}, 3), grey, cv::COLOR_BGR2GRAY);
    cv::imwrite((dir / "grey.png").string(), grey);
    const auto run = runTool({"grey.png", "p0.png", "p1.png"}, dir.path());
    EXPECT_EQ(run.status, 1) << "image 0 shows another scene, so the next is left unaligned: " << run.err;
    const cv::Mat out = cv::imread((dir / "a0000.tif").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.size(), cv::Size(120, 90));
    // a0002.tif comes from p1.png, which is 200 x 150, so 120 x 90 can only come from image 0.
    const cv::Mat later = cv::imread((dir / "a0002.tif").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(later.size(), cv::Size(120, 90)) << "later images take the size of image 0";
}

TEST(Run, InputBearingAnOutputNameIsReadBeforeItIsReplaced) {
    TempDir dir;
    writeShiftedViews(dir.path(), 3);
    // Image 1 is called a0000.tif: the output of image 0 must not replace it before it is read.
    const cv::Mat original = texturedImage({320, 240}, 99);
    cv::imwrite((dir / "a0000.tif").string(), original);
    const auto run = runTool({"p0.png", "a0000.tif", "p2.png"}, dir.path());
    // Status 1 is accepted too, since image 1 is a separately drawn scene that may not align; the
    // pixels below decide the test.
    EXPECT_LE(run.status, 1) << run.err;
    const cv::Mat first = cv::imread((dir / "a0000.tif").string());
    const cv::Mat second = cv::imread((dir / "a0001.tif").string());
    EXPECT_TRUE(sameImage(first, cv::imread((dir / "p0.png").string())));
    // total() counts pixels, not channels, so the limit of 10 is summed over three channels, about
    // 3.3 grey levels each.
    EXPECT_LT(cv::norm(second, original, cv::NORM_L1) / original.total(), 10.0)
        << "output 1 must show the old a0000.tif, not image 0";
}

struct FaultCase {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string messageStart;  // the first non-"Done" line of standard error starts with it
    // Regular files starting with "a0", in the order fileNames lists them.
    std::vector<std::string> written;
};

class RunFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(RunFaults, EndWithOneMessageAndTheirStatus) {
    const FaultCase& c = GetParam();
    TempDir dir;
    writeShiftedViews(dir.path(), 4);
    std::ofstream(dir / "broken.jpg") << "not an image";
    fs::create_directory(dir / "a0002.tif");  // the output of image 2 cannot be put in place
    const auto run = runTool(c.arguments, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    const auto messages = messageLines(run.err);
    // Fatal, because messages[0] below needs an element.
    ASSERT_EQ(messages.size(), 1u) << run.err;
    EXPECT_EQ(messages[0].rfind(c.messageStart, 0), 0u) << messages[0];
    std::vector<std::string> outputs;
    // The directory a0002.tif exists in every case and matches the prefix, so only regular files
    // count as outputs.
    for (const auto& name : fileNames(dir.path()))
        if (name.rfind("a0", 0) == 0 && fs::is_regular_file(dir / name)) outputs.push_back(name);
    EXPECT_EQ(outputs, c.written);
}

// The cut is the length of the argument after "-a" less 2: "xxxxxx" cuts 4 bytes ("nod/"), "x"
// gives -1, and "xxxxxxxx" cuts 6, more than "p1" has. A failed write costs only its own frame, so
// a0003.tif still appears, while an unreadable image ends the list there.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFaults,
    testing::Values(
        FaultCase{"ImageZeroUnreadable", {"broken.jpg", "p0.png", "p1.png"}, 1,
                  "stackalign: error: cannot read image 'broken.jpg'", {}},
        FaultCase{"LaterImageUnreadable", {"p0.png", "p1.png", "missing.png", "p3.png"}, 1,
                  "stackalign: warning: cannot read image 'missing.png'", {"a0000.tif", "a0001.tif"}},
        FaultCase{"OutputCannotBeWritten", {"p0.png", "p1.png", "p2.png", "p3.png"}, 1,
                  "stackalign: error: cannot write 'a0002.tif'", {"a0000.tif", "a0001.tif", "a0003.tif"}},
        FaultCase{"DirectoryOptionLast", {"p0.png", "p1.png", "-a"}, 2, "stackalign: error: ", {}},
        FaultCase{"DirectoryOptionNextToLast", {"p0.png", "-a", "xxxx"}, 2, "stackalign: error: ", {}},
        FaultCase{"NegativeCutLength", {"-a", "x", "p0.png", "p1.png"}, 2, "stackalign: error: ", {}},
        FaultCase{"ImageShorterThanCut", {"-a", "xxxxxxxx", "./p0.png", "p1"}, 2, "stackalign: error: ", {}},
        FaultCase{"DirectoryCannotBeEntered", {"-a", "xxxxxx", "nod/p0.png", "nod/p1.png"}, 2,
                  "stackalign: error: cannot enter the image directory 'nod/'", {}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.what); });

TEST(Run, ReturnsToTheStartDirectoryOnEveryWayOut) {
    TempDir dir;
    fs::create_directory(dir / "set");
    writeShiftedViews(dir / "set", 3);
    std::ofstream(dir / "set" / "broken.jpg") << "x";
    // Here the program name comes first, unlike in the runTool lists. The second row fails on
    // image 0, after the directory option has named set/.
    const std::vector<std::vector<std::string>> table{
        {"stackalign", "-a", "xxxxxx", "set/p0.png", "set/p1.png", "set/p2.png"},
        {"stackalign", "-a", "xxxxxx", "set/broken.jpg", "set/p1.png", "set/p2.png"}};
    // fs::equivalent compares the directories themselves, not their spelling, so a temporary path
    // reached through a symbolic link still matches.
    for (const auto& arguments : table)
        EXPECT_TRUE(fs::equivalent(runInProcess(arguments, dir.path()).directoryAfter, dir.path()));
}

}  // namespace
}  // namespace stackalign
