// SPDX-License-Identifier: Apache-2.0
// The report's file: put in place whole under its name, never written through a link planted
// there, and a failure at the end reported with the system's reason.
#include "report_file.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::writeBytes;

TEST(ReportFile, ReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
    TempDir dir;
    fs::create_directories(dir / "reports");
    writeBytes(dir / "elsewhere.txt", "keep me");
    fs::create_symlink(dir / "elsewhere.txt", dir / "reports/run.json");
    ReportFile report;
    ASSERT_EQ(report.open((dir / "reports/run.json").string()), "");
    EXPECT_EQ(report.write("{}\n"), "");
    EXPECT_FALSE(fs::is_symlink(dir / "reports/run.json"));
    EXPECT_EQ(readBytes(dir / "reports/run.json"), "{}\n");
    EXPECT_EQ(readBytes(dir / "elsewhere.txt"), "keep me");
    EXPECT_EQ(fileNames(dir / "reports"), std::vector<std::string>{"run.json"});
}

TEST(ReportFile, ADirectoryGoneByTheEndIsReportedWithTheReason) {
    TempDir dir;
    fs::create_directories(dir / "reports");
    ReportFile report;
    const std::string path = (dir / "reports/run.json").string();
    ASSERT_EQ(report.open(path), "");
    fs::remove(dir / "reports");
    EXPECT_EQ(report.write("{}\n"), "cannot write the report '" + path + "': No such file or directory");
}

}  // namespace
}  // namespace stackalign
