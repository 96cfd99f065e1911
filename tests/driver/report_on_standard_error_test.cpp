// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_REPORT naming the run's own standard error (/dev/stderr, /dev/fd/2), with standard
// error on a terminal, a pipe or a regular file: the report comes after the run's lines, on a
// line of its own, and the file standard error goes to keeps those lines.
#include "attached_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::Attached;
using testsupport::linesOf;
using testsupport::runAttached;
using testsupport::TempDir;
using testsupport::Transcript;
using testsupport::writeShiftedViews;

const std::string kErase = "\r\033[K";

struct StandardErrorCase {
    const char* what;
    Attached where;
    std::string report;  // STACKALIGN_REPORT; "stderr" is a link made as /dev/stderr is
};

void PrintTo(const StandardErrorCase& c, std::ostream* os) { *os << c.what; }

class ReportOnStandardError : public testing::TestWithParam<StandardErrorCase> {};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_P(ReportOnStandardError, ComesAfterTheRunsLines) {
    const StandardErrorCase& c = GetParam();
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    // In the test's directory, not the system's: a fault would replace the link, not /dev/stderr.
    fs::create_symlink("/proc/self/fd/2", dir / "stderr");
    testsupport::AttachedOptions options;
    options.environment = {"STACKALIGN_REPORT=" + c.report};
    const Transcript seen = runAttached(c.where, names, dir.path(), options);
    EXPECT_EQ(seen.status, 0) << seen.bytes;
    const std::size_t start = seen.bytes.find('{');
    const std::size_t end = seen.bytes.rfind("}\n");
    ASSERT_NE(start, std::string::npos) << "no report in " << seen.bytes;
    ASSERT_NE(end, std::string::npos) << seen.bytes;
    const std::string before = seen.bytes.substr(0, start);
    json report;
    ASSERT_NO_THROW(report = json::parse(seen.bytes.substr(start, end + 1 - start))) << seen.bytes;
    EXPECT_EQ(report.at("status"), 0);
    EXPECT_EQ(report.at("frames").size(), names.size());
    if (c.where == Attached::Terminal) {
        EXPECT_TRUE(endsWith(before, "Done\n") || endsWith(before, kErase)) << "the report starts a line: " << before;
        EXPECT_EQ(seen.bytes.substr(end + 2).find("aligned 3 images in "), 0u) << "then the summary: " << seen.bytes;
    } else {
        EXPECT_EQ(linesOf(before), std::vector<std::string>(4, "Done")) << seen.bytes;
        EXPECT_EQ(end + 2, seen.bytes.size()) << "the report ends the run's lines";
    }
    EXPECT_TRUE(fs::is_symlink(dir / "stderr"));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReportOnStandardError,
    testing::Values(StandardErrorCase{"DevStderrOnAFile", Attached::File, "stderr"},
                    StandardErrorCase{"DevStderrOnAPipe", Attached::Pipe, "stderr"},
                    StandardErrorCase{"DevStderrOnATerminal", Attached::Terminal, "stderr"},
                    StandardErrorCase{"DevFd2OnAFile", Attached::File, "/dev/fd/2"},
                    StandardErrorCase{"DevFd2OnAPipe", Attached::Pipe, "/dev/fd/2"},
                    StandardErrorCase{"DevFd2OnATerminal", Attached::Terminal, "/dev/fd/2"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
