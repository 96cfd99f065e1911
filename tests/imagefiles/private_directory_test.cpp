// SPDX-License-Identifier: Apache-2.0
// The private directory outputs are written in, under attack by someone who can rename entries
// of the image directory: the directory renamed away and a link to another directory put in
// its place, with links there at the outputs' names. Nothing outside the run is written, and
// no output is a link.
#include "saving.h"
#include "scratch_directory.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::texturedImage;
using testsupport::writeBytes;

// Works in the directory for as long as the object lives, as the run does.
class InDirectory {
public:
    explicit InDirectory(const fs::path& dir) : start_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(start_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    fs::path start_;
};

std::string scratchName(const fs::path& dir) {
    for (const std::string& name : fileNames(dir))
        if (name.rfind(".stackalign-", 0) == 0) return name;
    return {};
}

TEST(PrivateDirectory, SwappedForALinkAfterItWasMadeIsNeverWrittenThrough) {
    TempDir dir;
    const InDirectory inside(dir.path());
    const cv::Mat image = texturedImage({64, 48}, 3);
    ASSERT_EQ(saveImage("a0000.tif", image), "");
    const std::string scratch = scratchName(dir.path());
    ASSERT_FALSE(scratch.empty());

    writeBytes(dir / "victim", "precious\n");
    fs::create_directory(dir / "elsewhere");
    fs::create_symlink("../victim", dir / "elsewhere" / "a0001.tif");
    fs::rename(dir / scratch, dir / "moved");
    fs::create_directory_symlink("elsewhere", dir / scratch);

    const std::string error = saveImage("a0001.tif", image);
    EXPECT_EQ(readBytes(dir / "victim"), "precious\n");
    EXPECT_TRUE(fs::is_symlink(dir / "elsewhere" / "a0001.tif"));
    EXPECT_FALSE(fs::is_symlink(dir / "a0001.tif"));
    if (error.empty()) {
        EXPECT_EQ(cv::imread("a0001.tif").size(), image.size());
    }

    removeScratchDirectory();
    EXPECT_TRUE(fs::is_symlink(dir / scratch)) << "someone else's link is left alone";
    EXPECT_EQ(fileNames(dir / "elsewhere"), std::vector<std::string>{"a0001.tif"});
    EXPECT_EQ(fileNames(dir / "moved"), std::vector<std::string>{}) << "the run's own files are removed";
}

// Saving through the held directory writes what writing to a path writes, byte for byte.
TEST(PrivateDirectory, OutputsAreTheEncodersBytes) {
    TempDir dir;
    const InDirectory inside(dir.path());
    const cv::Mat image = texturedImage({64, 48}, 4);
    ASSERT_EQ(saveImage("a0000.tif", image), "");
    removeScratchDirectory();
    ASSERT_TRUE(cv::imwrite("plain.tif", image));
    EXPECT_EQ(readBytes(dir / "a0000.tif"), readBytes(dir / "plain.tif"));
    EXPECT_EQ(scratchName(dir.path()), "");
}

}  // namespace
}  // namespace stackalign
