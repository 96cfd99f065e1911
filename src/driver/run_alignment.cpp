#include "run_alignment.h"

#include "chaining.h"
#include "command_line.h"
#include "console.h"
#include "direct_refinement.h"
#include "environment_settings.h"
#include "match_filter.h"
#include "matching.h"
#include "memory_limits.h"
#include "output_name.h"
#include "pair_alignment.h"
#include "parallel.h"
#include "run_signals.h"
#include "scale_shift.h"
#include "stack_intake.h"
#include "stack_output.h"
#include "working_directory.h"

#include <opencv2/core/utils/logger.hpp>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

namespace stackalign {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kOutOfMemory =
    "out of memory; free memory or raise the limit (ulimit -v, the control group's memory.max) and run again";
constexpr int kLargestHeapBlock = 32 << 20;  // the C library's upper limit for this setting

std::size_t halfThePhysicalMemory() { return usableMemory() / 2; }

// Inputs that are the same file as one of this run's output names: they must stay in memory,
// since reading them again after the outputs are written would read the outputs.
std::vector<bool> inputsNamedAsOutputs(const std::vector<std::string>& names) {
    std::set<std::pair<dev_t, ino_t>> outputs;
    struct stat info {};
    for (std::size_t k = 0; k < names.size(); ++k)
        if (::stat(makeOutputName(static_cast<int>(k)).c_str(), &info) == 0) outputs.insert({info.st_dev, info.st_ino});
    std::vector<bool> keep;
    for (const std::string& name : names)
        keep.push_back(::stat(name.c_str(), &info) == 0 && outputs.count({info.st_dev, info.st_ino}) > 0);
    return keep;
}

std::vector<MatchList> matchNeighbours(const LoadedStack& stack, int threads) {
    std::vector<MatchList> matches(std::max(stack.imageCount - 1, 0));
    startProgress("matching", static_cast<int>(matches.size()));
    parallelFor(static_cast<int>(matches.size()), threads, [&](int pair) {
        matches[pair] = matchDescriptors(stack.descriptors.at(pair), stack.descriptors.at(pair + 1));
        advanceProgress();
    });
    reportStageDone();
    return matches;
}

// Filters every pair's matches in place; returns each pair's matches that are close in
// appearance wherever their key points lie, for pairs that moved more than the radius allows.
std::vector<MatchList> filterNeighbourMatches(std::vector<MatchList>& matches, const LoadedStack& stack, int radius,
                                              int threads) {
    std::vector<MatchList> similar(matches.size());
    parallelFor(static_cast<int>(matches.size()), threads, [&](int pair) {
        similar[pair] = similarMatches(matches[pair]);
        filterMatches(matches[pair], stack.keyPoints.at(pair), stack.keyPoints.at(pair + 1), radius);
    });
    reportStageDone();
    return similar;
}

// The agreement check reduces both images of a pair alike, by what the larger of them needs.
PairImages pairImages(const LoadedStack& stack, int pair) {
    const cv::Mat earlier = stack.greyWorkingImages.get(pair);
    const cv::Mat later = stack.greyWorkingImages.get(pair + 1);
    const double agreementFactor =
        agreementFactorFor({std::max(earlier.cols, later.cols), std::max(earlier.rows, later.rows)});
    return {refinementImage(earlier), refinementImage(later), agreementImage(earlier, agreementFactor),
            agreementImage(later, agreementFactor)};
}

// The pair transform of every neighbouring pair: the estimate from the matched key points,
// refined on the images' intensities and confirmed by them, or found from rougher starts where
// the images do not confirm it. A pair that the images confirm no model for is reported, and
// its later image is taken as unmoved against the earlier one.
std::vector<cv::Mat> estimatePairs(const std::vector<MatchList>& matches, const std::vector<MatchList>& similar,
                                   const LoadedStack& stack, const std::vector<std::string>& names,
                                   const RunOptions& options) {
    const int threshold = inlierThresholdFor(stack.workingSize.height);
    const int count = static_cast<int>(matches.size());
    std::vector<cv::Mat> pairs(count);
    std::vector<char> found(count, 0);
    startProgress("estimating", count);
    parallelFor(count, options.threads, [&](int p) {
        bool modelFound = false;
        const cv::Mat estimate = estimateScaleShift(matches[p], stack.keyPoints.at(p), stack.keyPoints.at(p + 1),
                                                    threshold, &modelFound, options.samplingSeed);
        const PairEvidence evidence{modelFound ? estimate : cv::Mat(), similar[p], &stack.keyPoints.at(p),
                                    &stack.keyPoints.at(p + 1)};
        const PairOutcome outcome = alignPair(pairImages(stack, p), evidence);
        pairs[p] = outcome.pair;
        found[p] = outcome.aligned;
        advanceProgress();
    });
    for (int p = 0; p < count; ++p)
        if (!found[p])
            reportWarning("no scale and shift found between " + quoted(names[p]) + " and " + quoted(names[p + 1]) +
                          "; " + quoted(names[p + 1]) + " is taken as unmoved against " + quoted(names[p]));
    return pairs;
}

// One transform per image onto image 0, in full-image pixels.
std::vector<Transform> chainTransforms(const std::vector<cv::Mat>& pairs, float workingScale) {
    std::vector<Transform> transforms{identityTransform()};
    for (const cv::Mat& pair : pairs)
        transforms.push_back(composeTransform(alignPixelCentres(pair, workingScale), transforms.back(), workingScale));
    return transforms;
}

int alignStack(const std::vector<std::string>& names, const RunOptions& options) {
    IntakeOptions intake;
    intake.memoryBudget = options.memoryBudget ? options.memoryBudget : halfThePhysicalMemory();
    intake.threads = options.threads;
    intake.mustKeep = inputsNamedAsOutputs(names);
    LoadedStack stack = loadStack(names, intake);
    const int n = stack.imageCount;
    if (n == 0) {
        reportError("cannot read image " + quoted(names.front()));
        return kExitFailure;
    }
    int status = kExitSuccess;
    for (int k : stack.damagedImages) {
        reportWarning(describeDamage(names[k], stack.sources[k]));
        status = kExitFailure;
    }
    if (n < static_cast<int>(names.size())) {
        reportWarning("cannot read image " + quoted(names[n]) + "; it and the images after it (" +
                      std::to_string(names.size() - n) + " in all) are left out");
        status = kExitFailure;
    }
    reportStageDone();

    const int radius = positionRadiusFor(stack.workingSize.width);
    std::vector<MatchList> matches = matchNeighbours(stack, options.threads);
    const std::vector<MatchList> similar = filterNeighbourMatches(matches, stack, radius, options.threads);
    const std::vector<Transform> transforms =
        chainTransforms(estimatePairs(matches, similar, stack, names, options), stack.workingScale);
    reportStageDone();
    if (options.transforms) *options.transforms = transforms;
    if (!saveStack(stack, names, transforms, options.threads)) status = kExitFailure;
    return status;
}

int run(const std::vector<std::string>& arguments, const RunOptions& options, const std::string& settingsError) {
    const CommandLine line = parseCommandLine(arguments);
    if (line.kind == CommandLine::Kind::Version) {
        printVersion();
        return kExitSuccess;
    }
    if (line.kind == CommandLine::Kind::UsageError) {
        reportError(line.error);
        return kExitUsage;
    }
    if (!settingsError.empty()) {
        reportError(settingsError);
        return kExitUsage;
    }
    DirectoryGuard directory;
    std::string error;
    if (!line.imageDirectory.empty() && !directory.enter(line.imageDirectory, error)) {
        reportError("cannot enter the image directory " + quoted(line.imageDirectory) + ": " + error);
        return kExitUsage;
    }
    return alignStack(line.imageNames, options);
}

// An exception's text on one line: OpenCV's messages span several lines.
std::string asOneLine(const std::string& text) {
    std::string line;
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

int runAlignment(const std::vector<std::string>& arguments, const RunOptions& options) {
    openStandardStreams();
    const RunSignals signals;
    // The library's own log lines (an unreadable file, for one) would add to the lines that
    // callers read; every failure is reported by the run itself.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Working images and refinement buffers are allocated and released over and over; served
    // from the heap rather than from fresh mappings, and not handed back at every release,
    // their memory is reused instead of being faulted in anew each time.
    ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
    ::mallopt(M_TRIM_THRESHOLD, kLargestHeapBlock * 8);
    ConsoleSession console;
    RunOptions resolved = options;
    const std::string settingsError = applyEnvironmentSettings(resolved);
    if (resolved.threads <= 0) resolved.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    try {
        return run(arguments, resolved, settingsError);
    } catch (const std::exception& e) {
        reportError(isOutOfMemory(e) ? kOutOfMemory : asOneLine(e.what()));
    } catch (...) {
        reportError("unexpected failure");
    }
    return kExitFailure;
}

}  // namespace stackalign
