// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_THREADS, STACKALIGN_MEMORY, STACKALIGN_MOTION, STACKALIGN_CROP, STACKALIGN_ALPHA,
// STACKALIGN_BRIGHTNESS and STACKALIGN_REFERENCE: what they accept, what they set, and the usage
// error for a malformed value.
#include "environment_settings.h"
#include "in_process_run.h"
#include "processors.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace stackalign {
namespace {

using testsupport::fileNames;
using testsupport::linesOf;
using testsupport::runTool;
using testsupport::TempDir;
using testsupport::writeShiftedViews;

// As a std::size_t it keeps products such as 4 * kKibi * kKibi * kKibi out of int arithmetic,
// where they would overflow.
constexpr std::size_t kKibi = 1024;

// The processors this test may run on, as taskset or a batch job leaves them.
int processorsOfThisProcess() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    return CPU_COUNT(&allowed);
}

// Sets a variable for the life of the object and puts the old state back.
class ScopedVariable {
public:
    // A null value unsets the variable, while "" sets it to empty; the tests rely on the
    // difference. The old value is copied before the change, since setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Objects for the same variable may be nested: they are destroyed in reverse order, so the
    // inner one puts back the outer one's value before the outer one restores the original.
    ~ScopedVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, perhaps after a later change.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set, which is not the same as holding an empty string.
    std::optional<std::string> old_;
};

// A run with variable set to value: a usage error, its one line saying what the variable must
// be, and nothing read or written.
void expectRefused(const char* variable, const char* value, const std::string& requirement) {
    ScopedVariable setting(variable, value);
    TempDir dir;
    const auto names = writeShiftedViews(dir.path(), 3);
    const auto before = fileNames(dir.path());
    const auto run = runTool(names, dir.path());
    EXPECT_EQ(run.status, 2) << variable << "='" << value << "'";
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>{"stackalign: error: " + std::string(variable) + " must " +
                                                         requirement + ", not '" + value + "'"});
    EXPECT_EQ(fileNames(dir.path()), before);
}

TEST(EnvironmentSettings, FillOnlyWhatTheCallerLeavesOpen) {
    ScopedVariable threads("STACKALIGN_THREADS", "3");
    ScopedVariable memory("STACKALIGN_MEMORY", "2M");
    RunOptions open;
    EXPECT_EQ(applyEnvironmentSettings(open), "");
    EXPECT_EQ(open.threads, std::min(3, processorsOfThisProcess()));
    EXPECT_EQ(open.memoryBudget, 2 * kKibi * kKibi);

    RunOptions given;
    given.threads = 5;
    given.memoryBudget = 7;
    EXPECT_EQ(applyEnvironmentSettings(given), "");
    EXPECT_EQ(given.threads, 5);
    EXPECT_EQ(given.memoryBudget, 7u);
}

// Thousands of threads for a small stack cost seconds and near the process limit: the setting
// gives at most one thread per processor that the run may use, and so does the default.
TEST(EnvironmentSettings, ThreadsAreAtMostOnePerProcessor) {
    const int processors = processorsOfThisProcess();
    for (const std::string& count : {std::to_string(processors), std::to_string(processors + 1), std::string("5000")}) {
        ScopedVariable threads("STACKALIGN_THREADS", count.c_str());
        RunOptions options;
        EXPECT_EQ(applyEnvironmentSettings(options), "");
        EXPECT_EQ(options.threads, processors) << count;
    }
    EXPECT_EQ(availableProcessors(), processors);
}

// A run confined to one processor (taskset, a batch job's share) takes one thread by default,
// not one per processor of the machine; the report says what was in force.
TEST(EnvironmentSettings, TheDefaultIsOneThreadPerProcessorTheRunMayUse) {
    TempDir dir;
    const auto names = writeShiftedViews(dir.path(), 3);
    const auto run = testsupport::runToolInShell(
        "unset STACKALIGN_THREADS; STACKALIGN_REPORT=report.json exec taskset -c 0 \"$@\"", names, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = nlohmann::json::parse(testsupport::readBytes(dir / "report.json"));
    EXPECT_EQ(report.at("settings").at("threads"), 1);
}

// Both variables are unset explicitly, so that values in the environment of whoever runs the tests
// cannot change the result.
TEST(EnvironmentSettings, UnsetVariablesLeaveTheDefaults) {
    ScopedVariable threads("STACKALIGN_THREADS", nullptr);
    ScopedVariable memory("STACKALIGN_MEMORY", nullptr);
    RunOptions options;
    EXPECT_EQ(applyEnvironmentSettings(options), "");
    EXPECT_EQ(options.threads, 0);
    EXPECT_EQ(options.memoryBudget, 0u);
}

TEST(EnvironmentSettings, MalformedValueIsAUsageErrorNamingTheVariable) {
    const struct {
        const char* threads;
        const char* memory;
        const char* named;
    } table[] = {
        {"0", nullptr, "STACKALIGN_THREADS"},
        {"two", "4G", "STACKALIGN_THREADS"},
        {"", nullptr, "STACKALIGN_THREADS"},
        {nullptr, "4TB", "STACKALIGN_MEMORY"},
        {"2", "-1", "STACKALIGN_MEMORY"},
        {nullptr, "\n", "STACKALIGN_MEMORY"},
    };
    for (const auto& c : table) {
        ScopedVariable threads("STACKALIGN_THREADS", c.threads);
        ScopedVariable memory("STACKALIGN_MEMORY", c.memory);
        TempDir dir;
        const auto names = writeShiftedViews(dir.path(), 3);
        const auto before = fileNames(dir.path());
        const auto run = runTool(names, dir.path());
        EXPECT_EQ(run.status, 2) << c.named;
        const auto lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("stackalign: error: " + std::string(c.named) + " ", 0), 0u) << lines[0];
        EXPECT_EQ(fileNames(dir.path()), before);
    }
}

// A fraction without a suffix is a fraction of a byte: the line says what form is wanted.
TEST(EnvironmentSettings, MemoryBelowOneByteIsToldTheFormWanted) {
    ScopedVariable memory("STACKALIGN_MEMORY", "0.5");
    TempDir dir;
    const auto run = runTool(writeShiftedViews(dir.path(), 3), dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>{
                                    "stackalign: error: STACKALIGN_MEMORY must be a number of bytes, at least one, whole "
                                    "or with a decimal fraction, with an optional unit K, M or G for binary multiples, "
                                    "or KB, KiB, MB, MiB, GB, GiB or B (such as 4G, 4GB, 4 GiB, 512M or 0.5G), not "
                                    "'0.5'"});
}

// A budget of 1024 bytes is valid and still gives a complete run with all outputs. The inner block
// ends the first pair of settings before the second part sets a malformed thread count, which must
// not turn the version line into a usage error.
TEST(EnvironmentSettings, ValidValuesRunAndTheVersionLineIgnoresThem) {
    {
        ScopedVariable threads("STACKALIGN_THREADS", "1");
        ScopedVariable memory("STACKALIGN_MEMORY", "1K");
        TempDir dir;
        const auto names = writeShiftedViews(dir.path(), 3);
        const auto run = runTool(names, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        // Four lines for three images: "Done" is not printed once per image.
        EXPECT_EQ(linesOf(run.err), std::vector<std::string>(4, "Done"));
        for (const char* output : {"a0000.tif", "a0001.tif", "a0002.tif"})
            EXPECT_TRUE(std::filesystem::exists(dir / output)) << output;
    }
    ScopedVariable threads("STACKALIGN_THREADS", "none");
    TempDir dir;
    const auto run = runTool({}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Version number is '20180802'\n");
}

// The motion field is an optional, so an open model is an absent one and needs no reserved value
// as the two numbers do.
TEST(EnvironmentSettings, MotionFillsOnlyAModelTheCallerLeavesOpen) {
    ScopedVariable motion("STACKALIGN_MOTION", "similarity");
    RunOptions open;
    EXPECT_EQ(applyEnvironmentSettings(open), "");
    EXPECT_EQ(open.motion, MotionModel::Similarity);
    RunOptions given;
    given.motion = MotionModel::ScaleShift;
    EXPECT_EQ(applyEnvironmentSettings(given), "");
    EXPECT_EQ(given.motion, MotionModel::ScaleShift);
    // Hides the value set above until the end of the test, so the last options see no variable at
    // all.
    ScopedVariable unset("STACKALIGN_MOTION", nullptr);
    RunOptions defaults;
    EXPECT_EQ(applyEnvironmentSettings(defaults), "");
    EXPECT_EQ(defaults.motion, std::nullopt);
}

// Set but empty is malformed, as for the other two variables.
TEST(EnvironmentSettings, MalformedMotionIsAUsageErrorNamingTheVariable) {
    for (const char* value : {"", "rotation", "Similarity", "Shift"}) {
        ScopedVariable motion("STACKALIGN_MOTION", value);
        TempDir dir;
        const auto names = writeShiftedViews(dir.path(), 3);
        const auto before = fileNames(dir.path());
        const auto run = runTool(names, dir.path());
        EXPECT_EQ(run.status, 2) << value;
        EXPECT_EQ(linesOf(run.err), std::vector<std::string>{"stackalign: error: STACKALIGN_MOTION must be scale-shift, "
                                                             "similarity or shift, not '" + std::string(value) + "'"});
        EXPECT_EQ(fileNames(dir.path()), before);
    }
}

// STACKALIGN_CROP takes "common" alone, STACKALIGN_ALPHA "valid" alone; set but empty is
// malformed too.
TEST(EnvironmentSettings, MalformedCropOrAlphaIsAUsageErrorNamingTheVariable) {
    EXPECT_EQ(parseCrop("common"), true);
    for (const char* value : {"", "Common", "common ", "yes", "1"}) EXPECT_EQ(parseCrop(value), std::nullopt) << "'" << value << "'";
    const struct {
        const char* variable;
        const char* word;
        std::vector<const char*> values;
    } table[] = {
        {"STACKALIGN_CROP", "common", {"", "Common", "common ", "yes", "1"}},
        {"STACKALIGN_ALPHA", "valid", {"", "Valid", "valid ", "yes", "1", "common"}},
    };
    for (const auto& c : table)
        for (const char* value : c.values) expectRefused(c.variable, value, std::string("be ") + c.word);
}

// STACKALIGN_BRIGHTNESS takes "match" alone, which turns the match on; set but empty is
// malformed too, and nothing is read or written.
TEST(EnvironmentSettings, BrightnessTakesMatchAloneAndAnythingElseIsAUsageError) {
    {
        ScopedVariable brightness("STACKALIGN_BRIGHTNESS", "match");
        RunOptions options;
        EXPECT_EQ(applyEnvironmentSettings(options), "");
        EXPECT_TRUE(options.matchBrightness);
    }
    {
        ScopedVariable unset("STACKALIGN_BRIGHTNESS", nullptr);
        RunOptions options;
        EXPECT_EQ(applyEnvironmentSettings(options), "");
        EXPECT_FALSE(options.matchBrightness);
    }
    for (const char* value : {"", "Match", "match ", "on", "1", "matched"}) {
        EXPECT_EQ(parseBrightness(value), std::nullopt) << "'" << value << "'";
        expectRefused("STACKALIGN_BRIGHTNESS", value, "be match");
    }
}

// STACKALIGN_REFERENCE: a malformed value, and a frame number beyond the images given, are usage
// errors that say the form wanted; nothing is read or written.
TEST(EnvironmentSettings, MalformedReferenceIsAUsageErrorNamingTheVariable) {
    const std::string form = "stackalign: error: STACKALIGN_REFERENCE must be first, middle, last, auto or a frame "
                             "number (0 for the first frame), not '";
    const struct {
        const char* value;
        std::string message;
    } table[] = {
        {"", form + "'"},
        {"Middle", form + "Middle'"},
        {"mid", form + "mid'"},
        {"last ", form + "last '"},
        {"-1", form + "-1'"},
        {"1.5", form + "1.5'"},
        {"2147483648", form + "2147483648'"},
        {"3", "stackalign: error: STACKALIGN_REFERENCE names frame 3, beyond the 3 images given (frames 0 to 2)"},
        {"0099", "stackalign: error: STACKALIGN_REFERENCE names frame 99, beyond the 3 images given (frames 0 to 2)"},
    };
    for (const auto& c : table) {
        ScopedVariable reference("STACKALIGN_REFERENCE", c.value);
        ScopedVariable report("STACKALIGN_REPORT", "report.json");
        TempDir dir;
        const auto names = writeShiftedViews(dir.path(), 3);
        const auto before = fileNames(dir.path());
        const auto run = runTool(names, dir.path());
        EXPECT_EQ(run.status, 2) << c.value;
        EXPECT_EQ(linesOf(run.err), std::vector<std::string>{c.message});
        EXPECT_EQ(fileNames(dir.path()), before) << c.value;
    }
}

// The library's own parallel loops follow the same setting as the run's stages.
TEST(EnvironmentSettings, ThreadsSizeTheImageLibrarysParallelLoopsToo) {
    for (const char* count : {"3", "1"}) {
        ScopedVariable threads("STACKALIGN_THREADS", count);
        TempDir dir;
        const auto names = writeShiftedViews(dir.path(), 3);
        std::vector<std::string> arguments{"stackalign"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        const auto run = testsupport::runInProcess(arguments, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(cv::getNumThreads(), std::min(std::stoi(count), processorsOfThisProcess()));
    }
}

}  // namespace
}  // namespace stackalign
