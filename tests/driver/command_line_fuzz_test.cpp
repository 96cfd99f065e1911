// SPDX-License-Identifier: Apache-2.0
// Random argument vectors, run in-process: options, length arguments, names of images that
// exist and do not, and arbitrary bytes. Every run must end with a documented status and
// documented lines only, back in the directory it started in, leaving no stray file behind.
#include "console.h"
#include "run_alignment.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::isDocumentedLine;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runInProcess;
using testsupport::TempDir;
using testsupport::writeShiftedViews;

constexpr unsigned kSeed = 20180802;
constexpr int kCases = 300;
constexpr int kMostArguments = 8;  // after the program name
constexpr int kLongestRandomArgument = 16;
constexpr std::size_t kVersionArgumentLimit = 4;  // with the program name
const std::string kVersionLine = "Version number is '20180802'\n";
const cv::Size kFrameSize{96, 72};

const std::vector<std::string> kOptionLike{"-a", "-a", "-a", "-A", "-a-", "--a", "a", "-", ""};
const std::vector<std::string> kNames{"p0.png",     "p1.png",      "p2.png",      "./p0.png", "sub/p0.png",
                                      "sub/p1.png", "nod/p0.png", "sub",        "."};

class ArgumentMaker {
public:
    explicit ArgumentMaker(unsigned seed) : rng_(seed) {}

    std::vector<std::string> next() {
        std::vector<std::string> arguments{pick(4) == 0 ? randomBytes() : "stackalign"};
        const int count = pick(kMostArguments + 1);
        for (int i = 0; i < count; ++i) arguments.push_back(argument());
        return arguments;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string argument() {
        switch (pick(10)) {
            case 0:
            case 1: return kOptionLike[pick(static_cast<int>(kOptionLike.size()))];
            case 2: return std::string(pick(14), 'x');  // a length argument
            case 3: return randomBytes();
            default: return kNames[pick(static_cast<int>(kNames.size()))];
        }
    }

    // Any bytes but NUL (an argument cannot hold it) and '/' (so that no cut can name a
    // directory outside the test's own).
    std::string randomBytes() {
        std::string bytes(pick(kLongestRandomArgument + 1), ' ');
        for (char& byte : bytes) {
            do byte = static_cast<char>(1 + pick(255));
            while (byte == '/');
        }
        return bytes;
    }

    std::mt19937 rng_;
};

std::string shown(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += quoted(argument) + " ";
    return text;
}

bool isOutputName(const std::string& name) { return name.rfind("a00", 0) == 0 && name.size() > 8; }

// Inputs and outputs of the last run; outputs are removed so that every case starts alike.
std::map<std::string, std::string> inputsAfterRemovingOutputs(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const std::string& name : fileNames(directory)) {
        if (isOutputName(name))
            fs::remove(directory / name);
        else if (fs::is_regular_file(directory / name))
            files[name] = readBytes(directory / name);
    }
    return files;
}

TEST(CommandLineFuzz, EveryRunEndsWithADocumentedStatusAndDocumentedLines) {
    TempDir dir;
    writeShiftedViews(dir.path(), 3, kFrameSize);
    fs::create_directory(dir / "sub");
    writeShiftedViews(dir / "sub", 2, kFrameSize);
    const auto inputs = inputsAfterRemovingOutputs(dir.path());
    const auto subInputs = inputsAfterRemovingOutputs(dir / "sub");

    ArgumentMaker maker(kSeed);
    for (int c = 0; c < kCases; ++c) {
        const std::vector<std::string> arguments = maker.next();
        SCOPED_TRACE("case " + std::to_string(c) + ": " + shown(arguments));
        const auto run = runInProcess(arguments, dir.path());

        EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << run.status;
        if (arguments.size() < kVersionArgumentLimit) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, kVersionLine);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_TRUE(run.err.empty() || run.err.back() == '\n') << run.err;
        for (const std::string& line : linesOf(run.err)) EXPECT_TRUE(isDocumentedLine(line)) << line;
        const auto messages = messageLines(run.err);
        if (run.status == 2) {
            EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
            EXPECT_EQ(messages.at(0).rfind("stackalign: error: ", 0), 0u) << run.err;
        }
        if (run.status == 0) {
            for (const std::string& m : messages) EXPECT_EQ(m.find("stackalign: error: "), std::string::npos) << m;
        }
        EXPECT_TRUE(fs::equivalent(run.directoryAfter, dir.path())) << run.directoryAfter;

        EXPECT_EQ(inputsAfterRemovingOutputs(dir.path()), inputs) << "inputs kept, nothing else left";
        EXPECT_EQ(inputsAfterRemovingOutputs(dir / "sub"), subInputs) << "inputs kept, nothing else left";
        if (HasFailure()) break;  // one case's report is enough
    }
}

}  // namespace
}  // namespace stackalign
