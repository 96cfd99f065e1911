// The installed tool: an install into a temporary prefix and the Debian package, each with
// their binary run, and the manual page as groff renders it.
#include "tool_runner.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::linesOf;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeShiftedViews;

const std::string kVersionLine = "Version number is '20180802'\n";
const std::vector<std::string> kInstalledFiles{"bin/stackalign", "share/man/man1/stackalign.1.gz",
                                               "share/doc/stackalign/README.md", "share/doc/stackalign/copyright"};

// The binary prints its version line and aligns three views.
void expectWorkingBinary(const fs::path& binary) {
    TempDir dir;
    const auto version = runProgram({binary.string()}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, kVersionLine);
    std::vector<std::string> argv{binary.string()};
    for (const std::string& name : writeShiftedViews(dir.path(), 3)) argv.push_back(name);
    const auto run = runProgram(argv, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>(4, "Done"));
    for (const char* output : {"a0000.tif", "a0001.tif", "a0002.tif"}) EXPECT_TRUE(fs::exists(dir / output)) << output;
}

TEST(Install, IntoATemporaryPrefixGivesAWorkingBinaryAndItsDocuments) {
    TempDir prefix;
    const auto install =
        runProgram({CMAKE_COMMAND, "--install", STACKALIGN_BUILD_DIR, "--prefix", prefix.path().string()}, prefix.path());
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const std::string& file : kInstalledFiles) EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    expectWorkingBinary(prefix / "bin/stackalign");
}

TEST(Install, DebianPackageDependsOnTheLinkedLibrariesAndHoldsTheInstalledFiles) {
    TempDir out;
    const auto pack = runProgram({CPACK_COMMAND, "-G", "DEB", "--config", std::string(STACKALIGN_BUILD_DIR) + "/CPackConfig.cmake",
                                  "-B", out.path().string()},
                                 out.path());
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    fs::path package;
    for (const auto& entry : fs::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb" && entry.path().filename().string().rfind("stackalign_", 0) == 0)
            package = entry.path();
    ASSERT_FALSE(package.empty()) << pack.out;

    const auto depends = runProgram({"dpkg-deb", "--field", package.string(), "Depends"}, out.path());
    ASSERT_EQ(depends.status, 0) << depends.err;
    for (const char* library : {"libc6 ", "libstdc++6 ", "libopencv-core406 ", "libopencv-imgcodecs406 ",
                                "libopencv-features2d406 ", "libtiff6 ", "libjpeg62-turbo ", "libpng16-16 "})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " missing from: " << depends.out;

    const fs::path root = out / "root";
    const auto extract = runProgram({"dpkg-deb", "--extract", package.string(), root.string()}, out.path());
    ASSERT_EQ(extract.status, 0) << extract.err;
    for (const std::string& file : kInstalledFiles) EXPECT_TRUE(fs::is_regular_file(root / "usr" / file)) << file;
    expectWorkingBinary(root / "usr/bin/stackalign");
}

TEST(Install, ManualPageRendersWithoutWarningsAndNamesTheSettings) {
    TempDir dir;
    // Plain text: no bold or underline by overstriking or escape sequences.
    const auto page = runProgram({"groff", "-man", "-Tutf8", "-ww", "-P-cbou", STACKALIGN_MANUAL_PAGE}, dir.path());
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.err, "");
    for (const char* text : {"SYNOPSIS", "ENVIRONMENT", "STACKALIGN_THREADS", "STACKALIGN_MEMORY", "EXIT STATUS",
                             "DIAGNOSTICS", "stackalign: error: cannot read image"})
        EXPECT_NE(page.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace stackalign
