// SPDX-License-Identifier: Apache-2.0
// Outputs that cannot be written: a read-only image directory and a full disk, each on a small
// file system of its own (tmpfs, mounted by the test; it needs root and is skipped otherwise,
// since permission bits do not stop root from writing).
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runTool;
using testsupport::runToolInShell;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeShiftedViews;

constexpr std::size_t kFileSystemBytes = 4 << 20;
const std::string kFiller = "filler";

// A tmpfs mounted on a fresh directory for as long as the object lives.
class Tmpfs {
public:
    explicit Tmpfs(std::size_t bytes)
        : options_("size=" + std::to_string(bytes)),
          mounted_(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options_.c_str()) == 0) {}
    ~Tmpfs() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }
    bool makeReadOnly() {
        return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options_.c_str()) == 0;
    }

private:
    TempDir dir_;
    std::string options_;
    bool mounted_;
};

class OutputFaults : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
        disk_.emplace(kFileSystemBytes);
        if (!disk_->mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
    }
    void TearDown() override { disk_.reset(); }

    const fs::path& dir() const { return disk_->path(); }
    std::optional<Tmpfs> disk_;
};

// The contents of every file in directory, by name.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const std::string& name : fileNames(directory)) files[name] = readBytes(directory / name);
    return files;
}

// Whether one of the messages says that output cannot be written, for the system's reason.
bool namesFile(const std::vector<std::string>& messages, const std::string& output, int reason) {
    const std::string line = "stackalign: error: cannot write '" + output + "': " + std::strerror(reason);
    return std::find(messages.begin(), messages.end(), line) != messages.end();
}

struct ReadOnlyCase {
    const char* what;
    bool outputsElsewhere;   // STACKALIGN_OUTPUT names a writable directory
    bool outputsReadOnly;    // STACKALIGN_OUTPUT names the read-only directory
    bool dashA;              // the images named through -a from outside
    int status;
    std::string message;     // with DIR for the read-only directory; empty: none
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.what; }

class ReadOnly : public OutputFaults, public testing::WithParamInterface<ReadOnlyCase> {};

// A directory that cannot take the outputs is found before any image is read (one line, no
// "Done"); one that can, elsewhere, takes them while the read-only images stay as they were.
TEST_P(ReadOnly, OutputDirectoryIsCheckedBeforeAnythingIsRead) {
    const ReadOnlyCase& c = GetParam();
    const std::vector<std::string> names = writeShiftedViews(dir(), 3);
    ASSERT_TRUE(disk_->makeReadOnly());
    const auto before = snapshot(dir());
    TempDir start, elsewhere;
    std::vector<std::string> arguments = names;
    fs::path runIn = dir();
    if (c.dashA) {
        const std::string prefix = dir().string() + "/";
        arguments.clear();
        arguments.push_back("-a");
        arguments.push_back(std::string(prefix.size() + 2, 'x'));
        for (const std::string& name : names) arguments.push_back(prefix + name);
        runIn = start.path();
    }
    const std::string output = c.outputsElsewhere ? elsewhere.path().string() : dir().string();
    const bool setOutput = c.outputsElsewhere || c.outputsReadOnly;
    const ToolRun run = runToolInShell(setOutput ? "export STACKALIGN_OUTPUT='" + output + "'; exec \"$@\"" : "exec \"$@\"",
                                       arguments, runIn);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (!c.message.empty()) {
        std::string expected = c.message;
        if (const std::size_t at = expected.find("DIR"); at != std::string::npos)
            expected.replace(at, 3, dir().string() + (c.dashA && !c.outputsReadOnly ? "/" : ""));
        EXPECT_EQ(linesOf(run.err), std::vector<std::string>{expected});
    }
    EXPECT_TRUE(snapshot(dir()) == before) << "nothing is added, removed or changed";
    if (c.outputsElsewhere) {
        EXPECT_EQ(fileNames(elsewhere.path()), (std::vector<std::string>{"a0000.tif", "a0001.tif", "a0002.tif"}));
    }
    EXPECT_TRUE(fileNames(start.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ReadOnly,
    testing::Values(
        ReadOnlyCase{"ImageDirectory", false, false, false, 1,
                     "stackalign: error: cannot write the outputs into the current directory: Read-only file system"},
        ReadOnlyCase{"ImageDirectoryOfDashA", false, false, true, 1,
                     "stackalign: error: cannot write the outputs into the image directory 'DIR': Read-only file system"},
        ReadOnlyCase{"OutputDirectory", false, true, false, 2,
                     "stackalign: error: cannot write the outputs into STACKALIGN_OUTPUT 'DIR': Read-only file system"},
        ReadOnlyCase{"OutputsElsewhere", true, false, false, 0, ""},
        ReadOnlyCase{"OutputsElsewhereWithDashA", true, false, true, 0, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// Fills the file system with one file, then gives back free bytes of it.
void fillLeaving(const fs::path& directory, std::size_t free) {
    const std::string chunk(1 << 16, '\0');
    std::ofstream filler(directory / kFiller, std::ios::binary);
    while (filler.write(chunk.data(), chunk.size())) {
    }
    filler.close();
    const std::uintmax_t size = fs::file_size(directory / kFiller);
    fs::resize_file(directory / kFiller, size > free ? size - free : 0);
}

// Within a budget that keeps no image, the grey working copies wait in a temporary file: where
// $TMPDIR has no room for them, the run ends with the reason, and nothing of it is left there.
TEST_F(OutputFaults, ATemporaryFileWithoutRoomEndsTheRunWithTheReason) {
    TempDir images;
    const std::vector<std::string> names = writeShiftedViews(images.path(), 4, {640, 480});
    fillLeaving(dir(), 0);
    const ToolRun run = runToolInShell("export TMPDIR='" + dir().string() + "' STACKALIGN_MEMORY=1; exec \"$@\"", names,
                                       images.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(messageLines(run.err),
              std::vector<std::string>{"stackalign: error: cannot write a temporary file: No space left on device"});
    EXPECT_EQ(fileNames(dir()), std::vector<std::string>{kFiller});
}

struct FullDiskCase {
    const char* what;
    double outputsOfRoom;  // free space, in outputs of the stack's size
    bool everyOutputFails;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.what; }

class FullDisk : public OutputFaults, public testing::WithParamInterface<FullDiskCase> {};

// Every output either fails with a message naming it or is complete under its name; nothing
// half-written and no temporary file is left; input 1, named like output 1, survives any
// failed write of that output.
TEST_P(FullDisk, EachOutputIsCompleteOrNamedInAnError) {
    TempDir reference;
    std::vector<std::string> names = writeShiftedViews(reference.path(), 3);
    fs::rename(reference / names[1], reference / "a0001.png");
    names[1] = "a0001.tif";
    cv::imwrite((reference / names[1]).string(), cv::imread((reference / "a0001.png").string()));
    fs::remove(reference / "a0001.png");
    for (const std::string& name : names) fs::copy_file(reference / name, dir() / name);
    const auto inputs = snapshot(dir());
    const ToolRun referenceRun = runTool(names, reference.path());
    ASSERT_EQ(referenceRun.status, 0) << referenceRun.err;

    const auto outputSize = fs::file_size(reference / "a0000.tif");
    fillLeaving(dir(), static_cast<std::size_t>(GetParam().outputsOfRoom * outputSize));
    const ToolRun run = runTool(names, dir());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto messages = messageLines(run.err);
    EXPECT_FALSE(messages.empty());
    for (const std::string& m : messages) {
        if (m != "stackalign: warning: 'a0001.tif' is an input and an output name of this run") {
            EXPECT_EQ(m.rfind("stackalign: error: cannot write 'a000", 0), 0u) << m;
        }
    }
    for (const char* output : {"a0000.tif", "a0001.tif", "a0002.tif"}) {
        const bool failed = namesFile(messages, output, ENOSPC);
        if (GetParam().everyOutputFails) {
            EXPECT_TRUE(failed) << output;
        }
        const bool present = fs::exists(dir() / output);
        if (failed && inputs.count(output)) {
            EXPECT_EQ(readBytes(dir() / output), inputs.at(output)) << output << ": the input is left as it was";
        } else if (failed) {
            EXPECT_FALSE(present) << output;
        } else {
            ASSERT_TRUE(present) << output;
            const cv::Mat written = cv::imread((dir() / output).string(), cv::IMREAD_UNCHANGED);
            const cv::Mat expected = cv::imread((reference / output).string(), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(written.size(), expected.size()) << output;
            EXPECT_LT(cv::norm(written, expected, cv::NORM_L1) / expected.total(), 1.0) << output;
        }
    }
    std::vector<std::string> allowed = {kFiller, "a0000.tif", "a0001.tif", "a0002.tif"};
    allowed.insert(allowed.end(), names.begin(), names.end());
    for (const std::string& name : fileNames(dir()))
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(Room, FullDisk,
                         testing::Values(FullDiskCase{"None", 0.0, true},
                                         FullDiskCase{"ForAboutOneOutput", 1.5, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// On a nearly full disk, outputs written side by side each take part of the space, and all of
// them fail where one after the other would have fitted. Eight copies of one frame (outputs of
// one size, 1.6 MB) with room for five and a half on eight threads: once a write fails for want of
// space the others go one at a time, the one that failed is tried again alone, and exactly five
// are written, each whole, whichever they are; the other three are named.
TEST_F(OutputFaults, EveryOutputThatFitsIsWrittenOnANearlyFullDisk) {
    constexpr int kFrames = 8, kFitting = 5;
    disk_.emplace(std::size_t{48} << 20);
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
    TempDir reference;
    const std::string view = writeShiftedViews(reference.path(), 1, {1000, 750}).front();
    std::vector<std::string> names;
    for (int k = 0; k < kFrames; ++k) {
        names.push_back("same" + std::to_string(k) + ".png");
        fs::copy_file(reference / view, reference / names.back());
        fs::copy_file(reference / view, dir() / names.back());
    }
    const ToolRun referenceRun = runTool(names, reference.path());
    ASSERT_EQ(referenceRun.status, 0) << referenceRun.err;
    const std::string output = readBytes(reference / "a0000.tif");
    for (int k = 1; k < kFrames; ++k) ASSERT_EQ(readBytes(reference / ("a000" + std::to_string(k) + ".tif")), output);

    fillLeaving(dir(), output.size() * (2 * kFitting + 1) / 2);
    const ToolRun run = runToolInShell("export STACKALIGN_THREADS=8; exec \"$@\"", names, dir());

    EXPECT_EQ(run.status, 1);
    const auto messages = messageLines(run.err);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kFrames - kFitting)) << run.err;
    int written = 0;
    for (int k = 0; k < kFrames; ++k) {
        const std::string name = "a000" + std::to_string(k) + ".tif";
        if (namesFile(messages, name, ENOSPC)) {
            EXPECT_FALSE(fs::exists(dir() / name)) << name;
        } else {
            EXPECT_EQ(readBytes(dir() / name), output) << name;
            ++written;
        }
    }
    EXPECT_EQ(written, kFitting);
    std::vector<std::string> expected = names;
    expected.push_back(kFiller);
    for (const std::string& name : fileNames(dir()))
        if (name.rfind("a000", 0) != 0)
            EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end()) << "left behind: " << name;
}

}  // namespace
}  // namespace stackalign
