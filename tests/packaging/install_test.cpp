// SPDX-License-Identifier: Apache-2.0
// The installed tool: an install into a temporary prefix and the Debian package, each with
// their binary run, lintian's verdict on the package, and the manual page as groff renders it.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::linesOf;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeShiftedViews;

const std::string kVersionLine = "Version number is '20180802'\n";
const std::vector<std::string> kInstalledFiles{"bin/stackalign", "share/man/man1/stackalign.1.gz",
                                               "share/doc/stackalign/README.md", "share/doc/stackalign/copyright",
                                               "share/doc/stackalign/changelog.gz"};
// lintian's error tags for a contact without a mail address, in the control file and in the
// changelog: the project has no address yet.
const std::set<std::string> kToleratedLintianErrors{"malformed-contact", "bogus-mail-host-in-debian-changelog"};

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

// Makes the Debian package of this build in directory; empty when there is none.
fs::path makePackage(const fs::path& directory) {
    const auto pack = runProgram({CPACK_COMMAND, "-G", "DEB", "--config", std::string(STACKALIGN_BUILD_DIR) + "/CPackConfig.cmake",
                                  "-B", directory.string()},
                                 directory);
    EXPECT_EQ(pack.status, 0) << pack.out << pack.err;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().extension() == ".deb" && entry.path().filename().string().rfind("stackalign_", 0) == 0)
            return entry.path();
    ADD_FAILURE() << "no package made: " << pack.out;
    return {};
}

TEST(Install, DebianPackageDependsOnTheLinkedLibrariesAndHoldsTheInstalledFiles) {
    TempDir out;
    const fs::path package = makePackage(out.path());
    ASSERT_FALSE(package.empty());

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

TEST(Install, LintianFindsNoErrorInThePackageButTheMissingContactAddress) {
    TempDir out;
    const fs::path package = makePackage(out.path());
    ASSERT_FALSE(package.empty());
    const auto lintian = runProgram({"lintian", "--pedantic", "--display-info", package.string()}, out.path());
    // 0: no error tag; 2: error tags; anything else (127: lintian missing) is a failure.
    ASSERT_TRUE(lintian.status == 0 || lintian.status == 2) << lintian.status << ": " << lintian.err;
    // Lines "E: stackalign: TAG DETAILS" (E, W, I, P or X for the tag's severity).
    std::set<std::string> errors;
    for (const std::string& line : linesOf(lintian.out)) {
        std::istringstream words(line);
        std::string severity, package, tag;
        words >> severity >> package >> tag;
        ASSERT_TRUE(severity.size() == 2 && severity[1] == ':' && package.rfind("stackalign", 0) == 0 && !tag.empty())
            << "unexpected output: " << line;
        if (severity == "E:" && kToleratedLintianErrors.count(tag) == 0) errors.insert(line);
    }
    EXPECT_TRUE(errors.empty()) << lintian.out;
    // The tags of a package without a changelog, copyright notice or hardening are all gone
    // (the sanitizers' build is not hardened).
    std::vector<std::string> fixed{"no-changelog", "copyright-without-copyright-notice",
                                   "extended-description-line-too-long"};
    if (STACKALIGN_HARDENED)
        fixed.insert(fixed.end(), {"hardening-no-bindnow", "hardening-no-fortify-functions", "hardening-no-relro",
                                   "hardening-no-pie"});
    for (const std::string& tag : fixed)
        EXPECT_EQ(lintian.out.find(tag), std::string::npos) << tag << " in: " << lintian.out;
}

TEST(Install, ManualPageRendersWithoutWarningsAndNamesTheSettings) {
    TempDir dir;
    // Plain text: no bold or underline by overstriking or escape sequences.
    const auto page = runProgram({"groff", "-man", "-Tutf8", "-ww", "-P-cbou", STACKALIGN_MANUAL_PAGE}, dir.path());
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.err, "");
    for (const char* text : {"SYNOPSIS", "ENVIRONMENT", "STACKALIGN_THREADS", "STACKALIGN_MEMORY", "EXIT STATUS",
                             "DIAGNOSTICS", "stackalign: error: cannot read image",
                             "stackalign: error: cannot write a temporary file: REASON",
                             "stackalign: error: cannot read a temporary file: REASON"})
        EXPECT_NE(page.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace stackalign
