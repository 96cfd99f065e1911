// SPDX-License-Identifier: Apache-2.0
// The real binary in an unfriendly setting: links planted where temporaries used to be
// written, a file size limit, closed or broken standard streams, an interrupt while writing.
// Every run ends with its documented status, and no file is left half-written or overwritten.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runToolInShell;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeBytes;
using testsupport::writeShiftedViews;

const cv::Size kFrameSize{320, 240};
const std::vector<std::string> kOutputs{"a0000.tif", "a0001.tif", "a0002.tif"};

void expectCompleteOutputs(const fs::path& dir, const std::vector<std::string>& outputs, cv::Size size) {
    for (const std::string& output : outputs) {
        EXPECT_FALSE(fs::is_symlink(dir / output)) << output;
        EXPECT_EQ(cv::imread((dir / output).string()).size(), size) << output;
    }
}

bool hasScratchEntry(const fs::path& dir) {
    for (const std::string& name : fileNames(dir))
        if (name.rfind(".stackalign-", 0) == 0 && !fs::is_symlink(dir / name)) return true;
    return false;
}

// Before, temporaries bore the process id and were opened through links: the planted link's
// target was overwritten with an output.
TEST(HostileEnvironment, LinksPlantedAtTemporaryNamesAreNeverWrittenThrough) {
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    writeBytes(dir / "victim.txt", "precious\n");
    const ToolRun run = runToolInShell(
        "for k in 0 1 2; do ln -s victim.txt .stackalign-$$-a000$k.tif; done; exec \"$@\"", names, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readBytes(dir / "victim.txt"), "precious\n");
    expectCompleteOutputs(dir.path(), kOutputs, kFrameSize);
    EXPECT_FALSE(hasScratchEntry(dir.path()));
}

// An output beyond the file size limit is a write error like any other; nothing is left.
TEST(HostileEnvironment, FileSizeLimitGivesWriteErrorsAndLeavesNothing) {
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    const auto before = fileNames(dir.path());
    const ToolRun run = runToolInShell("ulimit -f 100; exec \"$@\"", names, dir.path());
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> expected;
    for (const std::string& output : kOutputs)
        expected.push_back("stackalign: error: cannot write '" + output + "': File too large");
    EXPECT_EQ(messageLines(run.err), expected);
    EXPECT_EQ(fileNames(dir.path()), before);
}

// With standard error closed, the file opened next must not take its number: the warning about
// the damaged frame would be written into an output.
TEST(HostileEnvironment, ClosedStandardErrorReceivesNothingOfTheRun) {
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", cv::imread((dir / names[1]).string()), jpeg);
    const std::string bytes(jpeg.begin(), jpeg.end());
    names[1] = "cut.jpg";
    writeBytes(dir / names[1], bytes.substr(0, bytes.size() * 6 / 10));
    const ToolRun run = runToolInShell("exec \"$@\" 2>&-", names, dir.path());
    EXPECT_EQ(run.status, 1);
    expectCompleteOutputs(dir.path(), kOutputs, kFrameSize);
    for (const std::string& output : kOutputs)
        EXPECT_EQ(readBytes(dir / output).find("stackalign:"), std::string::npos) << output;
}

// The reader of standard error has gone: the run carries on silently and writes everything.
TEST(HostileEnvironment, BrokenStandardErrorPipeDoesNotStopTheRun) {
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    const ToolRun run = runToolInShell("(\"$@\"; echo $? > status.txt) 2>&1 | :", names, dir.path());
    EXPECT_EQ(readBytes(dir / "status.txt"), "0\n");
    expectCompleteOutputs(dir.path(), kOutputs, kFrameSize);
}

TEST(HostileEnvironment, ClosedStandardOutputKeepsTheVersionLineOffStandardError) {
    TempDir dir;
    const ToolRun run = runToolInShell("exec \"$@\" >&-", {}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

// A removed start directory cannot be named, but the run goes on in its absolute image
// directory all the same.
TEST(HostileEnvironment, RemovedStartDirectoryWithAnAbsoluteImageDirectory) {
    TempDir dir;
    const std::string directory = dir.path().string() + "/";
    std::vector<std::string> arguments{"-a", std::string(directory.size() + 2, 'x')};
    for (const std::string& name : writeShiftedViews(dir.path(), 3)) arguments.push_back(directory + name);
    TempDir start;
    const ToolRun run = runToolInShell("mkdir gone && cd gone && rmdir ../gone && exec \"$@\"", arguments, start.path());
    EXPECT_EQ(run.status, 0) << run.err;
    expectCompleteOutputs(dir.path(), kOutputs, kFrameSize);
}

// A limit on the processes and threads of the user (run as a user of its own, since the limit
// does not bind root): the run gets fewer threads than it asks for, in its own stages and in
// the image library's parallel loops alike, and completes all the same.
TEST(HostileEnvironment, ProcessLimitLeavesFewerThreadsAndTheRunCompletes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as a user of its own";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 3, {640, 480});
    const std::string user = std::to_string(50000 + ::getpid() % 10000);  // no other process is his
    TempDir place;
    std::string whyNot;
    const std::string tool = testsupport::toolCopyForUser(place, user, dir.path(), whyNot);
    if (tool.empty()) GTEST_SKIP() << whyNot;
    const ToolRun run = testsupport::runBinaryInShell(tool,
                                                      "STACKALIGN_THREADS=4 exec setpriv --reuid=" + user + " --regid=" +
                                                          user + " --clear-groups prlimit --nproc=3 \"$@\"",
                                                      names, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messageLines(run.err), std::vector<std::string>{});
    expectCompleteOutputs(dir.path(), kOutputs, {640, 480});
}

// Whether the process has ended, without reaping it: the caller still waits for its status.
bool hasEnded(pid_t process) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == process;
}

// Waits for the four "Done" lines in the file the tool writes its standard error to; false when
// the tool ended without them. Whether it ended is asked before the file is read, so a tool
// that ends just after writing them is not taken for one that failed.
bool waitForEstimation(const fs::path& errors, pid_t tool) {
    constexpr int kDoneLines = 4;
    for (;;) {
        const bool ended = hasEnded(tool);
        int found = 0;
        for (const std::string& line : linesOf(readBytes(errors))) found += line == "Done";
        if (found >= kDoneLines) return true;
        if (ended) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts argv in dir with standard error to the file errors, in a process group of its own.
pid_t spawn(std::vector<std::string> argv, const fs::path& dir, const fs::path& errors) {
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(err, 2);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    ::setpgid(child, child);
    return child;
}

class Interrupted : public testing::TestWithParam<int> {};

// The signal comes as writing begins: the run dies of that signal (or, if it was quicker,
// completes), and every output present is complete; no temporary is left under any name. A run
// that died says so last: a log shows why it stopped.
TEST_P(Interrupted, WhileWritingLeavesNoPartialFile) {
    const int signal = GetParam();
    TempDir dir;
    const cv::Size size{1600, 1200};
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 8, size);
    const fs::path errors = dir / "errors.txt";
    std::vector<std::string> argv{testsupport::toolPath()};
    argv.insert(argv.end(), names.begin(), names.end());
    const pid_t tool = spawn(argv, dir.path(), errors);
    ASSERT_TRUE(waitForEstimation(errors, tool));
    ::kill(tool, signal);
    int wstatus = 0;
    ::waitpid(tool, &wstatus, 0);
    const bool completed = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    EXPECT_TRUE(completed || (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal)) << wstatus;
    std::vector<std::string> outputs;
    for (const std::string& name : fileNames(dir.path()))
        if (name.rfind("a0", 0) == 0) outputs.push_back(name);
    const std::vector<std::string> lines = linesOf(readBytes(errors));
    if (completed) {
        EXPECT_EQ(outputs.size(), names.size());
    } else {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "stackalign: interrupted");
    }
    expectCompleteOutputs(dir.path(), outputs, size);
    EXPECT_FALSE(hasScratchEntry(dir.path()));
}

// The same with STACKALIGN_OUTPUT: the private directory made there goes with the signal too.
TEST(HostileEnvironment, InterruptWhileWritingIntoAnOutputDirectoryLeavesNoPartialFile) {
    TempDir dir;
    const cv::Size size{1600, 1200};
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 8, size);
    fs::create_directory(dir / "out");
    const fs::path errors = dir / "errors.txt";
    std::vector<std::string> argv{"/usr/bin/env", "STACKALIGN_OUTPUT=out", testsupport::toolPath()};
    argv.insert(argv.end(), names.begin(), names.end());
    const pid_t tool = spawn(argv, dir.path(), errors);  // env runs the tool in its own place
    ASSERT_TRUE(waitForEstimation(errors, tool));
    ::kill(tool, SIGTERM);
    int wstatus = 0;
    ::waitpid(tool, &wstatus, 0);
    EXPECT_TRUE((WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) || (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM))
        << wstatus;
    std::vector<std::string> outputs;
    for (const std::string& name : fileNames(dir / "out"))
        if (name.rfind("a0", 0) == 0) outputs.push_back(name);
    expectCompleteOutputs(dir / "out", outputs, size);
    EXPECT_FALSE(hasScratchEntry(dir / "out"));
    EXPECT_FALSE(hasScratchEntry(dir.path()));
}

// Ctrl-C reaches the shell and the tool alike (the terminal's process group): the shell's loop
// stops with the run instead of going on to the next one. Bash goes on when the tool merely
// exits with 130; it stops when the tool dies of the interrupt it got too.
TEST(HostileEnvironment, InterruptStopsTheShellLoopThatRunsTheTool) {
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), 8, {1600, 1200});
    const fs::path errors = dir / "errors.txt";
    std::vector<std::string> argv{"/bin/bash", "-c", "for i in 1 2 3; do echo run >> runs.txt; \"$@\"; done", "bash",
                                  testsupport::toolPath()};
    argv.insert(argv.end(), names.begin(), names.end());
    const pid_t shell = spawn(argv, dir.path(), errors);
    ASSERT_TRUE(waitForEstimation(errors, shell));
    ::kill(-shell, SIGINT);
    int wstatus = 0;
    ::waitpid(shell, &wstatus, 0);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << wstatus;
    // The first run, or the second when the first was quicker than the signal; never the third.
    EXPECT_LE(linesOf(readBytes(dir / "runs.txt")).size(), 2u);
}

// Ctrl-C, kill, a closed terminal, Ctrl-\, the processor time limit, a batch scheduler's notices,
// timers and a real-time signal: every signal from outside whose default is to end the process.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
                                         SIGVTALRM, SIGPROF, SIGPWR, SIGRTMIN + 1),
                         [](const auto& info) {
                             const char* name = sigabbrev_np(info.param);
                             return name ? std::string(name) : "RT" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace stackalign
