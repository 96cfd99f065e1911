// SPDX-License-Identifier: Apache-2.0
// Where the outputs go: STACKALIGN_OUTPUT elsewhere, a link to a directory or the image
// directory itself, each with the same outputs as a run without it; the directories refused
// before anything is read; inputs named as outputs never overwritten before their last read;
// outputs of an earlier run named in a warning and left alone.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <map>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runToolWith;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeBytes;
using testsupport::writeShiftedViews;

const std::vector<std::string> kOutputs{"a0000.tif", "a0001.tif", "a0002.tif"};

std::map<std::string, std::string> contents(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const std::string& name : fileNames(directory)) files[name] = readBytes(directory / name);
    return files;
}

// The outputs of a run without STACKALIGN_OUTPUT on three shifted views, by name.
std::map<std::string, std::string> referenceOutputs() {
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    const ToolRun run = runToolWith("STACKALIGN_MEMORY=1", names, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> outputs;
    for (const std::string& output : kOutputs) outputs[output] = readBytes(dir / output);
    return outputs;
}

struct PlaceCase {
    const char* what;
    std::string output;  // STACKALIGN_OUTPUT, relative to the start directory "start"
    std::string outputsIn;  // where they land, relative to the top directory
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.what; }

class OutputPlaces : public testing::TestWithParam<PlaceCase> {};

// Images in "images", the run started in "start" with -a; "work" and the link "linked" to it
// are places for the outputs.
TEST_P(OutputPlaces, TakeTheOutputsOfARunWithoutTheSetting) {
    const PlaceCase& c = GetParam();
    TempDir top;
    for (const char* folder : {"images", "start", "work"}) fs::create_directories(top / folder);
    fs::create_directory_symlink("work", top / "linked");
    const std::vector<std::string> names = writeShiftedViews(top / "images", 3);
    const auto inputs = contents(top / "images");
    const std::string prefix = (top / "images").string() + "/";
    std::vector<std::string> arguments{"-a", std::string(prefix.size() + 2, 'x')};
    for (const std::string& name : names) arguments.push_back(prefix + name);
    const std::string output = c.output == "ABSOLUTE" ? (top / "images").string() : c.output;

    const ToolRun run = runToolWith("STACKALIGN_MEMORY=1 STACKALIGN_OUTPUT='" + output + "'", arguments, top / "start");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messageLines(run.err), std::vector<std::string>{}) << run.err;
    auto expected = referenceOutputs();
    const fs::path landed = top / c.outputsIn;
    if (landed == top / "images") expected.insert(inputs.begin(), inputs.end());
    EXPECT_TRUE(contents(landed) == expected) << "exactly the outputs of a run without the setting";
    if (landed != top / "images") {
        EXPECT_TRUE(contents(top / "images") == inputs) << "the images are left alone";
    }
    EXPECT_TRUE(fs::is_symlink(top / "linked"));
    EXPECT_TRUE(fileNames(top / "start").empty());
    EXPECT_EQ(fileNames(top.path()), (std::vector<std::string>{"images", "linked", "start", "work"}));
}

INSTANTIATE_TEST_SUITE_P(
    Places, OutputPlaces,
    testing::Values(PlaceCase{"Elsewhere", "../work", "work"}, PlaceCase{"ALinkToADirectory", "../linked", "work"},
                    PlaceCase{"TheImageDirectory", "../images", "images"},
                    PlaceCase{"TheImageDirectoryByAbsolutePath", "ABSOLUTE", "images"}),
    [](const auto& info) { return std::string(info.param.what); });

struct RefusedCase {
    const char* what;
    std::string output;
    std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class RefusedOutput : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOutput, IsAUsageErrorBeforeAnythingIsRead) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    writeBytes(dir / "file", "x");
    fs::create_symlink("nowhere", dir / "dangling");
    // Images that do not exist: reading them would end the run with status 1.
    const ToolRun run = runToolWith("STACKALIGN_OUTPUT='" + c.output + "'", {"p0.png", "p1.png", "p2.png"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>{"stackalign: error: " + c.error});
    EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"dangling", "file"}));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, RefusedOutput,
    testing::Values(
        RefusedCase{"Empty", "", "STACKALIGN_OUTPUT must name a directory, not ''"},
        RefusedCase{"Missing", "missing",
                    "cannot write the outputs into STACKALIGN_OUTPUT 'missing': No such file or directory"},
        RefusedCase{"AFile", "file", "cannot write the outputs into STACKALIGN_OUTPUT 'file': Not a directory"},
        RefusedCase{"ADanglingLink", "dangling",
                    "cannot write the outputs into STACKALIGN_OUTPUT 'dangling': No such file or directory"}),
    [](const auto& info) { return std::string(info.param.what); });

struct NamedAsOutputsCase {
    const char* what;
    std::string settings;  // besides a budget that keeps no image
    std::string folder;    // of the inputs, relative to where the run starts
};

void PrintTo(const NamedAsOutputsCase& c, std::ostream* os) { *os << c.what; }

class InputsNamedAsOutputs : public testing::TestWithParam<NamedAsOutputsCase> {};

// Input 1 is called a0002.tif and input 2 a0001.tif: on one thread output 1 takes input 2's
// name before input 2 is warped. Within a budget that keeps no image in memory, inputs are read
// again from their names for the warp; these must stay in memory whatever the budget.
TEST_P(InputsNamedAsOutputs, AreWarnedAboutAndNeverOverwrittenBeforeTheirLastRead) {
    const NamedAsOutputsCase& c = GetParam();
    TempDir dir;
    const fs::path folder = dir / c.folder;
    fs::create_directories(folder);
    const std::vector<std::string> views = writeShiftedViews(folder, 3, {320, 240}, ".tif");
    fs::rename(folder / views[1], folder / "swap");
    fs::rename(folder / views[2], folder / "a0001.tif");
    fs::rename(folder / "swap", folder / "a0002.tif");
    const std::string lead = c.folder == "." ? "" : c.folder + "/";
    const std::vector<std::string> names{lead + views[0], lead + "a0002.tif", lead + "a0001.tif"};

    const ToolRun run = runToolWith("STACKALIGN_MEMORY=1 STACKALIGN_THREADS=1 " + c.settings, names, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messageLines(run.err),
              (std::vector<std::string>{"stackalign: warning: '" + names[1] + "' is an input and an output name of this run",
                                        "stackalign: warning: '" + names[2] + "' is an input and an output name of this run"}));
    // The reference: the same views under other names.
    TempDir reference;
    writeShiftedViews(reference.path(), 3, {320, 240}, ".tif");
    const ToolRun referenceRun = runToolWith("STACKALIGN_MEMORY=1", views, reference.path());
    ASSERT_EQ(referenceRun.status, 0) << referenceRun.err;
    for (const std::string& output : kOutputs)
        EXPECT_EQ(readBytes(folder / output), readBytes(reference / output)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Places, InputsNamedAsOutputs,
    testing::Values(NamedAsOutputsCase{"InTheImageDirectory", "", "."},
                    NamedAsOutputsCase{"OutputDirectoryIsTheImageDirectory", "STACKALIGN_OUTPUT=.", "."},
                    NamedAsOutputsCase{"InTheOutputDirectory", "STACKALIGN_OUTPUT=inputs", "inputs"}),
    [](const auto& info) { return std::string(info.param.what); });

struct EarlierCase {
    const char* what;
    int earlierFrames;  // of the first run; the second has three
    std::string warning;  // empty: none
};

void PrintTo(const EarlierCase& c, std::ostream* os) { *os << c.what; }

class EarlierOutputs : public testing::TestWithParam<EarlierCase> {};

TEST_P(EarlierOutputs, AreNamedOnceAndLeftAsTheyWere) {
    const EarlierCase& c = GetParam();
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), c.earlierFrames);
    ASSERT_EQ(runToolWith("STACKALIGN_THREADS=2", names, dir.path()).status, 0);
    writeBytes(dir / "a0020.tif.txt", "not an output name");
    const auto before = contents(dir.path());

    const ToolRun run = runToolWith("STACKALIGN_THREADS=2", {names.begin(), names.begin() + 3}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messageLines(run.err),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{"stackalign: warning: " + c.warning});
    EXPECT_TRUE(contents(dir.path()) == before) << "nothing is removed";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EarlierOutputs,
    testing::Values(EarlierCase{"None", 3, ""},
                    EarlierCase{"One", 4, "a0003.tif is left from an earlier run: it is not an output of this one"},
                    EarlierCase{"Two", 5, "a0003.tif and a0004.tif are left from an earlier run: they are not outputs of this one"},
                    EarlierCase{"Five", 8,
                                "a0003.tif, a0004.tif, a0005.tif, a0006.tif and a0007.tif are left from an earlier "
                                "run: they are not outputs of this one"},
                    EarlierCase{"Many", 13,
                                "a0003.tif, a0004.tif, a0005.tif, a0006.tif and 6 more are left from an earlier run: they "
                                "are not outputs of this one"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
