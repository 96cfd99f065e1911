// SPDX-License-Identifier: Apache-2.0
// What a person at a terminal sees: progress on one line that is rewritten and erased before
// every message, the messages themselves intact, a summary at the end of a complete run and a
// pointer to the manual page after a usage error; and on a pipe, the plain lines and nothing else.
#include "attached_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::Attached;
using testsupport::linesOf;
using testsupport::runAttached;
using testsupport::TempDir;
using testsupport::Transcript;
using testsupport::writeShiftedViews;

const std::string kErase = "\r\033[K";  // back to the line's start, clear to its end

testsupport::AttachedOptions onTerminal(testsupport::TerminalKind kind) {
    testsupport::AttachedOptions options;
    options.kind = kind;
    return options;
}

// What stays on the screen of each complete line: the text after the last erase in it.
std::vector<std::string> visibleLines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(bytes.substr(0, bytes.rfind('\n') + 1))) {
        const auto erase = line.rfind(kErase);
        lines.push_back(erase == std::string::npos ? line : line.substr(erase + kErase.size()));
    }
    return lines;
}

// A summary line with its duration ("in 14.2 s") written as "in S s", or the line unchanged
// when it has no duration of that form.
std::string withoutDuration(const std::string& line) {
    const std::size_t from = line.find(" in ");
    const std::size_t to = line.find(" s: ");
    if (from == std::string::npos || to == std::string::npos || to < from + 4) return line;
    const std::string seconds = line.substr(from + 4, to - from - 4);
    const std::size_t point = seconds.find('.');
    const auto digits = [](const std::string& text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (point + 2 != seconds.size() || !digits(seconds.substr(0, point)) || !digits(seconds.substr(point + 1)))
        return line;
    return line.substr(0, from + 4) + "S" + line.substr(to);
}

struct TerminalCase {
    const char* what;
    int frames;
    bool missingLast;  // the last name is of a file that does not exist
    std::vector<std::string> lines;
    std::string summary;  // the terminal's last line, its duration as "S"; empty: none
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.what; }

class Console : public testing::TestWithParam<TerminalCase> {
protected:
    // The case's frames, and a last name without a file when the case asks for one.
    std::vector<std::string> writeStack() {
        std::vector<std::string> names = writeShiftedViews(dir_.path(), GetParam().frames);
        if (GetParam().missingLast) names.push_back("gone.png");
        return names;
    }
    int expectedStatus() const { return GetParam().missingLast ? 1 : 0; }

    TempDir dir_;
};

TEST_P(Console, OnATerminalProgressIsShownAndErasedBeforeEveryLine) {
    const TerminalCase& c = GetParam();
    const std::vector<std::string> names = writeStack();
    const Transcript seen = runAttached(Attached::Terminal, names, dir_.path());
    EXPECT_EQ(seen.status, expectedStatus()) << seen.bytes;
    const std::string imageCount = std::to_string(names.size());
    const std::string frames = std::to_string(c.frames);
    const std::string pairs = std::to_string(c.frames - 1);  // bridges, when needed, count as no pair
    const std::vector<std::string> progress{"reading and detecting 1/" + imageCount,
                                            "reading and detecting " + imageCount + "/" + imageCount, "matching 1/",
                                            "estimating 1/", "estimating " + pairs + "/" + pairs,
                                            "writing " + frames + "/" + frames};
    for (const std::string& shown : progress)
        EXPECT_NE(seen.bytes.find(kErase + shown), std::string::npos) << shown << " in " << seen.bytes;
    std::vector<std::string> visible = visibleLines(seen.bytes);
    if (!c.summary.empty()) {
        ASSERT_FALSE(visible.empty());
        EXPECT_EQ(withoutDuration(visible.back()), c.summary);
        visible.pop_back();
    }
    EXPECT_EQ(visible, c.lines) << seen.bytes;
    const std::string tail = seen.bytes.substr(seen.bytes.rfind('\n') + 1);
    EXPECT_TRUE(tail.empty() || (tail.size() >= kErase.size() && tail.substr(tail.size() - kErase.size()) == kErase))
        << "the last progress is erased when the run ends: " << tail;
}

TEST_P(Console, OnAPipeOnlyTheLinesAppear) {
    const Transcript piped = runAttached(Attached::Pipe, writeStack(), dir_.path());
    EXPECT_EQ(piped.status, expectedStatus());
    std::string expected;
    for (const std::string& line : GetParam().lines) expected += line + "\n";
    EXPECT_EQ(piped.bytes, expected);
}

// What a terminal shows of the transcript, line by line: carriage returns go back to the
// line's start and text overwrites what is there; the clearing sequence clears to the end.
std::vector<std::string> screenLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string row;
    std::size_t cursor = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes.compare(at, 3, "\033[K") == 0) {
            row.resize(cursor);
            at += 2;
        } else if (bytes[at] == '\r') {
            cursor = 0;
        } else if (bytes[at] == '\n') {
            lines.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
            row.clear();
            cursor = 0;
        } else {
            if (cursor < row.size()) row[cursor] = bytes[at];
            else row += bytes[at];
            ++cursor;
        }
    }
    return lines;
}

// The longest run of text written without a line end or a return to the line's start (the
// clearing sequence takes no column).
std::size_t longestRun(const std::string& bytes) {
    std::size_t longest = 0, run = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes.compare(at, 3, "\033[K") == 0) {
            at += 2;
            continue;
        }
        run = (bytes[at] == '\r' || bytes[at] == '\n') ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// The screen's lines of a complete run of four images on a terminal: the four stage lines, then
// the summary line (its duration varies).
void expectFourDoneAndTheSummary(const std::vector<std::string>& lines, const std::string& bytes) {
    ASSERT_EQ(lines.size(), 5u) << bytes;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), std::vector<std::string>(4, "Done")) << bytes;
    EXPECT_EQ(lines[4].rfind("aligned 4 images in ", 0), 0u) << bytes;
}

// What a run wrote before its summary line, which is a message like the others and not cut.
std::string beforeTheSummary(const std::string& bytes) { return bytes.substr(0, bytes.rfind("aligned 4 images")); }

// TERM=dumb (an Emacs shell buffer) knows no control sequence: the progress line is overwritten
// with spaces instead of cleared, and what is left on the screen is the run's lines alone.
TEST(ConsoleKinds, DumbTerminalGetsNoControlSequences) {
    TempDir dir;
    const Transcript seen = runAttached(Attached::Terminal, writeShiftedViews(dir.path(), 4), dir.path(), onTerminal({"dumb", 0}));
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.bytes.find('\033'), std::string::npos) << seen.bytes;
    EXPECT_NE(seen.bytes.find("\rwriting 4/4"), std::string::npos) << seen.bytes;
    expectFourDoneAndTheSummary(screenLines(seen.bytes), seen.bytes);
    EXPECT_EQ(screenLines(beforeTheSummary(seen.bytes) + "\n").back(), "") << "the last progress is erased: " << seen.bytes;
}

// A terminal narrower than the progress line: the line is cut to fit, so that it never wraps.
TEST(ConsoleKinds, NarrowTerminalGetsTheProgressCutToItsWidth) {
    constexpr unsigned short kColumns = 12;
    TempDir dir;
    const Transcript seen = runAttached(Attached::Terminal, writeShiftedViews(dir.path(), 4), dir.path(), onTerminal({"xterm", kColumns}));
    EXPECT_EQ(seen.status, 0);
    EXPECT_LT(longestRun(beforeTheSummary(seen.bytes)), std::size_t{kColumns}) << seen.bytes;
    EXPECT_NE(seen.bytes.find(kErase + "reading and"), std::string::npos) << seen.bytes;
    expectFourDoneAndTheSummary(screenLines(seen.bytes), seen.bytes);
}

const std::vector<std::string> kFourDone(4, "Done");
const std::string kLeftOut = "stackalign: warning: cannot read image 'gone.png'; it and the images after it (1 in all) "
                             "are left out";

INSTANTIATE_TEST_SUITE_P(
    Runs, Console,
    testing::Values(TerminalCase{"CompleteStack", 4, false, kFourDone,
                                 "aligned 4 images in S s: a0000.tif ... a0003.tif, no warnings"},
                    TerminalCase{"StackWithAMissingLastImage", 3, true, {kLeftOut, "Done", "Done", "Done", "Done"},
                                 "incomplete run in S s: 3 of 4 outputs written, 1 warning; not written: a0003.tif "
                                 "('gone.png')"}),
    [](const auto& info) { return std::string(info.param.what); });

// The summary counts the warnings of a run that completed all the same: a frame turned by 2
// degrees is aligned to the frames on either side as well as a scale and shift can, and both
// pairs say what that leaves at the corners.
TEST(ConsoleSummary, CountsTheWarningsOnATerminalOnly) {
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 4);
    const cv::Mat frame = cv::imread((dir / names[2]).string(), cv::IMREAD_COLOR);
    cv::Mat turned;
    cv::warpAffine(frame, turned, cv::getRotationMatrix2D({159.5f, 119.5f}, 2.0, 1.0), frame.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT_101);
    cv::imwrite((dir / names[2]).string(), turned);
    const Transcript seen = runAttached(Attached::Terminal, names, dir.path());
    EXPECT_EQ(seen.status, 0);
    const std::vector<std::string> visible = visibleLines(seen.bytes);
    ASSERT_FALSE(visible.empty());
    EXPECT_EQ(withoutDuration(visible.back()), "aligned 4 images in S s: a0000.tif ... a0003.tif, 2 warnings");
    const Transcript piped = runAttached(Attached::Pipe, names, dir.path());
    EXPECT_EQ(piped.bytes.find("aligned"), std::string::npos) << piped.bytes;
}

// A run with failures ends with what it wrote and which outputs to distrust, by output name as
// well as input name: here a blank frame taken as unmoved and a last argument that is no image.
TEST(ConsoleSummary, AnIncompleteRunNamesItsSuspectAndMissingOutputsOnATerminalOnly) {
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 4);
    cv::imwrite((dir / names[2]).string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
    names.push_back("notes.txt");
    std::ofstream(dir / "notes.txt") << "not an image\n";
    const Transcript seen = runAttached(Attached::Terminal, names, dir.path());
    EXPECT_EQ(seen.status, 1);
    const std::vector<std::string> visible = visibleLines(seen.bytes);
    ASSERT_FALSE(visible.empty());
    EXPECT_EQ(withoutDuration(visible.back()),
              "incomplete run in S s: 4 of 5 outputs written, 2 warnings; suspect: a0002.tif ('" + names[2] +
                  "'); not written: a0004.tif ('notes.txt')");
    const Transcript piped = runAttached(Attached::Pipe, names, dir.path());
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.bytes.find("incomplete"), std::string::npos) << piped.bytes;
}

// With STACKALIGN_REFERENCE=auto the summary says which frame the run chose and why, complete or
// not: here the middle of five frames, then of the four a blank first frame leaves linked.
TEST(ConsoleSummary, SaysWhichReferenceAutoChoseOnATerminalOnly) {
    struct AutoReference {
        AutoReference() { ::setenv("STACKALIGN_REFERENCE", "auto", 1); }
        ~AutoReference() { ::unsetenv("STACKALIGN_REFERENCE"); }
    } setting;
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 5);
    const Transcript complete = runAttached(Attached::Terminal, names, dir.path());
    EXPECT_EQ(complete.status, 0);
    ASSERT_FALSE(visibleLines(complete.bytes).empty());
    EXPECT_EQ(withoutDuration(visibleLines(complete.bytes).back()),
              "aligned 5 images in S s: a0000.tif ... a0004.tif, no warnings; reference: a0002.tif ('" + names[2] +
                  "'), the middle of the 5 frames that confirmed pairs link together");

    cv::imwrite((dir / names[0]).string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
    const Transcript incomplete = runAttached(Attached::Terminal, names, dir.path());
    EXPECT_EQ(incomplete.status, 1);
    ASSERT_FALSE(visibleLines(incomplete.bytes).empty());
    EXPECT_EQ(withoutDuration(visibleLines(incomplete.bytes).back()),
              "incomplete run in S s: 5 of 5 outputs written, 1 warning; suspect: a0000.tif ('" + names[0] +
                  "'); reference: a0002.tif ('" + names[2] +
                  "'), the middle of the 4 frames that confirmed pairs link together (of 5)");
    const Transcript piped = runAttached(Attached::Pipe, names, dir.path());
    EXPECT_EQ(piped.bytes.find("reference"), std::string::npos) << piped.bytes;
}

TEST(ConsoleSummary, AUsageErrorPointsToTheManualPageOnATerminalOnly) {
    TempDir dir;
    const std::vector<std::string> arguments{"-a", "x", "p0.png", "p1.png"};
    const std::string line = "stackalign: error: the argument after \"-a\", 'x', gives a negative cut length";
    const Transcript seen = runAttached(Attached::Terminal, arguments, dir.path());
    EXPECT_EQ(seen.status, 2);
    EXPECT_EQ(visibleLines(seen.bytes), std::vector<std::string>{line + " (see man stackalign)"});
    const Transcript piped = runAttached(Attached::Pipe, arguments, dir.path());
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.bytes, line + "\n");
}

struct VersionCase {
    const char* what;
    std::vector<std::string> arguments;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.what; }

class VersionRequest : public testing::TestWithParam<VersionCase> {};

// Fewer than three arguments: the version line on standard output and status 0 wherever standard
// error goes; on a terminal, standard error also says how the tool is called.
TEST_P(VersionRequest, OnATerminalAlsoGetsTheUsageLine) {
    TempDir dir;
    fs::create_directory(dir / "somedir");
    const std::string version = "Version number is '20180802'\n";
    const std::string usage = "usage: stackalign [-a LENGTH] IMAGE0 IMAGE1 IMAGE2 ... (see man stackalign)\n";
    testsupport::AttachedOptions apart;
    apart.captureOut = true;
    for (const Attached where : {Attached::Terminal, Attached::Pipe, Attached::File}) {
        const Transcript seen = runAttached(where, GetParam().arguments, dir.path(), apart);
        EXPECT_EQ(seen.status, 0);
        EXPECT_EQ(seen.out, version);
        EXPECT_EQ(seen.bytes, where == Attached::Terminal ? usage : "") << static_cast<int>(where);
    }
    const Transcript together = runAttached(Attached::Terminal, GetParam().arguments, dir.path());
    EXPECT_EQ(together.status, 0);
    EXPECT_EQ(together.bytes, version + usage) << "the version line first";
}

INSTANTIATE_TEST_SUITE_P(Arguments, VersionRequest,
                         testing::Values(VersionCase{"None", {}}, VersionCase{"Help", {"--help"}},
                                         VersionCase{"ADirectory", {"somedir"}},
                                         VersionCase{"TwoImages", {"a.jpg", "b.jpg"}}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
