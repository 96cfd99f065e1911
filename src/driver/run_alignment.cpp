// SPDX-License-Identifier: Apache-2.0
#include "run_alignment.h"

#include "ambiguous_pair_warning.h"
#include "applied_transforms.h"
#include "brightness_report.h"
#include "chain_turn_warning.h"
#include "common_area_warning.h"
#include "command_line.h"
#include "console.h"
#include "covered_area.h"
#include "environment_settings.h"
#include "heap.h"
#include "image_warnings.h"
#include "mask_file.h"
#include "match_filter.h"
#include "memory_limits.h"
#include "neighbour_matches.h"
#include "opencv_threads.h"
#include "output_directory.h"
#include "output_name.h"
#include "processors.h"
#include "reference_wording.h"
#include "report_file.h"
#include "run_report.h"
#include "run_signals.h"
#include "run_summary.h"
#include "scratch_directory.h"
#include "stack_alignment.h"
#include "standard_streams.h"
#include "transforms_file.h"
#include "working_directory.h"

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>

namespace stackalign {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kOutOfMemory =
    "out of memory; free memory or raise the limit (ulimit -v, the control group's memory.max) and run again";
// The estimation's sampling draws the same sequence on every run (the one the C library's
// generator draws unseeded), so that a run's outputs depend on its inputs alone, never on the
// second it started in.
constexpr unsigned kSamplingSeed = 1;

std::size_t halfThePhysicalMemory() { return usableMemory() / 2; }

// What an interrupt leaves: no output still being written, no progress line, and the line that
// says the run was interrupted.
void beforeInterruptExit() {
    closeScratchDirectoryForExit();
    reportInterruptedBeforeExit();
}

// A warning or an error about one frame, on the console and in the frame's report.
void warnAbout(FrameReport& frame, const std::string& message) {
    reportWarning(message);
    frame.warnings.push_back(message);
}

void reportErrorAbout(FrameReport& frame, const std::string& message) {
    reportError(message);
    frame.errors.push_back(message);
}

// What a scale and a shift leave at the corners of a turned frame, in full-image pixels, beyond
// which the run says so although the images confirm the pair.
constexpr double kNotableTurn = 2.0;

// The warning about a rough fit across heavy blur: its bound in full-image pixels, rounded up,
// which the frames tied to the later frame by confirmed pairs (behind it) share.
std::string blurredPairWarning(const PairOutcome& outcome, float workingScale, const std::string& earlier,
                               const std::string& later, int behind) {
    const long bound = static_cast<long>(std::ceil(outcome.blurBound / workingScale));
    const std::string sharing = behind == 0   ? std::string()
                                : behind == 1 ? ", and so does the frame aligned to " + quoted(later)
                                              : ", and so do the " + std::to_string(behind) + " frames aligned to " +
                                                    quoted(later);
    return quoted(later) + " fits " + quoted(earlier) + " only roughly (one of them is far out of focus: within about " +
           std::to_string(bound) + " px at the corners)" + sharing;
}

// The warning about a pair that the images confirm no model for, or confirm only with a turn
// left over; empty when there is nothing to say. A rough fit's figure, rounded up so that it
// bounds what is left, is left out when it cannot be told (negative) or is under a pixel.
// behind: the frames that confirmed pairs tie to the later frame.
std::string pairWarning(const PairOutcome& outcome, MotionModel motion, float workingScale, const std::string& earlier,
                        const std::string& later, int behind) {
    const std::string model = motion == MotionModel::Similarity ? "a scale, a turn and a shift"
                              : motion == MotionModel::Shift    ? "a shift"
                                                                : "a scale and a shift";
    const double figure = outcome.leftAtCorners / workingScale;
    const std::string about = "about " + std::to_string(std::lround(figure)) + " px";
    switch (outcome.fit) {
    case PairOutcome::Fit::None:
        return "no scale and shift found between " + quoted(earlier) + " and " + quoted(later) + "; " + quoted(later) +
               " is taken as unmoved against " + quoted(earlier);
    case PairOutcome::Fit::Rough:
        if (outcome.blurBound > 0.0) return blurredPairWarning(outcome, workingScale, earlier, later, behind);
        if (outcome.repeat > 0.0) return ambiguousPairWarning(outcome, workingScale, earlier, later, behind);
        return quoted(later) + " fits " + quoted(earlier) + " only roughly (they differ by more than " + model +
               (figure < 1.0 ? std::string(")")
                             : ": about " + std::to_string(static_cast<long>(std::ceil(figure))) + " px left at the corners)");
    case PairOutcome::Fit::Confirmed:
        // A shift that leaves that much is a rough fit.
        if (motion == MotionModel::Shift || outcome.leftAtCorners / workingScale <= kNotableTurn) return {};
        return quoted(later) + " turned against " + quoted(earlier) + ": a scale and a shift leave " + about +
               " at the corners";
    }
    return {};
}

// The neighbour pair that a frame not linked to the reference hangs by: the one on the
// reference's side (pairs[k - 1] holds frames k - 1 and k).
const StackPair& hangingPair(const std::vector<StackPair>& pairs, int anchor, int reference) {
    return pairs.at(anchor > reference ? anchor - 1 : anchor);
}

// The frames that confirmed pairs link to a frame taken as unmoved for want of any fit (they hang
// on it, not on the reference): one warning for them all, on the first of them. Frames hanging on
// a rough fit share it, and its warning says so.
void reportHangingFrames(const std::vector<StackPair>& pairs, const StackSolution& solution,
                         const std::vector<std::string>& names, RunReport& report, int reference) {
    const int frames = static_cast<int>(solution.placed.size());
    std::map<int, std::vector<int>> hanging;  // by the frame they hang on
    for (int k = 0; k < frames; ++k) {
        const int anchor = solution.anchor[k];
        if (!solution.placed[k] && anchor != k &&
            hangingPair(pairs, anchor, reference).outcome.fit == PairOutcome::Fit::None)
            hanging[anchor].push_back(k);
    }
    for (const auto& [anchor, members] : hanging) {
        const std::size_t more = members.size() - 1;
        const std::string which = more == 0 ? quoted(names[members.front()]) + " is"
                                            : quoted(names[members.front()]) + " and " + std::to_string(more) +
                                                  " more frame" + (more == 1 ? "" : "s") + " are";
        warnAbout(report.frames.at(members.front()),
                  which + " aligned only to " + quoted(names[anchor]) + ", which could not be aligned itself");
    }
}

// The neighbour pairs that the images did not confirm and whose frame away from the reference no
// other confirmed pair placed are reported and make the run incomplete: such a frame is taken as
// unmoved against its neighbour on the reference's side, or kept with the model the images agree
// with clearly best. Whether each frame was placed by confirmed pairs goes into its report. True
// when every frame was.
bool reportPairs(const std::vector<StackPair>& pairs, const StackSolution& solution, MotionModel motion,
                 float workingScale, const std::vector<std::string>& names, RunReport& report, int reference) {
    bool complete = true;
    for (const StackPair& pair : pairs) {
        if (pair.kind != PairKind::Neighbour) continue;
        const bool after = pair.later > reference;
        const int k = after ? pair.later : pair.earlier, towards = after ? pair.earlier : pair.later;
        report.frames.at(k).confirmed = static_cast<bool>(solution.placed.at(k));
        if (!solution.placed[k]) complete = false;
        const bool confirmed = pair.outcome.fit == PairOutcome::Fit::Confirmed;
        // A frame placed through other pairs, or hanging on another frame, has nothing to say
        // about this pair.
        if (solution.placed[k] ? !confirmed : solution.anchor[k] != k) continue;
        const int behind =
            solution.placed[k] ? 0 : static_cast<int>(std::count(solution.anchor.begin(), solution.anchor.end(), k)) - 1;
        const std::string warning = pairWarning(pair.outcome, motion, workingScale, names[towards], names[k], behind);
        if (!warning.empty()) warnAbout(report.frames.at(k), warning);
    }
    reportHangingFrames(pairs, solution, names, report, reference);
    return complete;
}

// The turn that the pairs add up along the stack, which no scale and shift follows (with the
// shift model, the scales and turns, which no shift follows): one warning, on the frame it leaves
// most at. False when it leaves too much for the result to be complete.
bool reportChainTurn(const PlacedStack& placed, const LoadedStack& stack, const std::vector<std::string>& names,
                     MotionModel motion, RunReport& report) {
    const ChainTurnWarning warning =
        chainTurnWarning(chainTurn(placed.pairs, stack.imageCount, stack.workingScale, placed.reference),
                         placed.solution.transforms, stack.fullSizes, names, placed.reference, motion);
    if (warning.message.empty()) return true;
    warnAbout(report.frames.at(warning.frame), warning.message);
    return !warning.fails;
}

// The area every output was cut to, in the report; when the frames share no pixel, or too
// little of the reference's (of `reference`) for a crop, the outputs are written whole with a
// warning, and false.
bool reportCrop(const cv::Rect& area, cv::Size reference, RunReport& report) {
    if (!cropApplies(area, reference)) {
        const std::string warning = commonAreaWarning(area, reference);
        reportWarning(warning);
        report.warnings.push_back(warning);
        return false;
    }
    report.crop = area;
    return true;
}

// The reference and why it is that frame in the report; a frame that STACKALIGN_REFERENCE names
// but that was not read is warned about.
void reportReference(const PlacedStack& placed, const LoadedStack& stack, const std::vector<std::string>& names,
                     RunReport& report) {
    report.reference = placed.reference;
    report.referenceReason = referenceReason(placed.referenceGrounds, placed.reference, stack.imageCount);
    const std::string warning =
        referenceNotReadWarning(placed.referenceGrounds, stack.imageCount, names[placed.reference]);
    if (warning.empty()) return;
    reportWarning(warning);
    report.warnings.push_back(warning);
}

// Estimates every pair and places the frames, then writes every image. Once the last pair is
// in, the warnings about the pairs, their turn and the crop follow and the stage's "Done".
// complete: false when they leave the run incomplete. With applied transforms (one per image),
// nothing is estimated: the images are written with them, after the crop and the "Done".
AlignedStack estimateAndWriteReported(const std::vector<MatchList>& matches, const std::vector<MatchList>& similar,
                                      LoadedStack& stack, const std::vector<std::string>& names,
                                      const RunOptions& options, const std::vector<Transform>* applied,
                                      int appliedReference, RunReport& report, bool& complete) {
    AlignmentSettings settings;
    settings.motion = options.motion.value_or(MotionModel::ScaleShift);
    settings.samplingSeed = options.samplingSeed;
    settings.threads = options.threads;
    settings.cropToCommonArea = options.cropToCommonArea;
    settings.reference = options.reference.value_or(ReferenceSetting{});
    settings.validAlpha = options.validAlpha;
    settings.matchBrightness = options.matchBrightness;
    const int images = stack.imageCount;
    AlignmentEvents events;
    events.neighbourEstimated = advanceProgress;
    // Each output in the report once it is in place, however the writing ends.
    events.outputPlaced = [&report](int k) { report.frames.at(k).output = makeOutputName(k); };
    events.written = advanceProgress;
    events.placed = [&](const AlignedStack& aligned) {
        if (!applied) {
            complete = reportPairs(aligned.placed.pairs, aligned.placed.solution, settings.motion, stack.workingScale,
                                   names, report, aligned.placed.reference);
        }
        if (applied) {
            report.reference = aligned.placed.reference;
            report.referenceReason = "the reference of the transforms applied";
        } else {
            reportReference(aligned.placed, stack, names, report);
        }
        if (!applied && settings.motion != MotionModel::Similarity &&
            !reportChainTurn(aligned.placed, stack, names, settings.motion, report))
            complete = false;
        if (aligned.crop && !reportCrop(*aligned.crop, referenceSizeOf(aligned.placed, stack), report))
            complete = false;
        releaseFreeHeap();  // the pairs' pyramids, before the outputs take their memory
        reportStageDone();
        startProgress("writing", images);  // no image is written before the frames are placed
    };
    if (applied) return writeWithTransforms(stack, names, *applied, appliedReference, settings, events);
    startProgress("estimating", std::max(images - 1, 0));  // the neighbour pairs; bridges are extra
    return estimateAndWrite(matches, similar, stack, names, settings, events);
}

// The motion model as the report names it, as STACKALIGN_MOTION does.
const char* motionName(MotionModel motion) {
    switch (motion) {
    case MotionModel::ScaleShift: return "scale-shift";
    case MotionModel::Similarity: return "similarity";
    case MotionModel::Shift: return "shift";
    }
    return "";
}

const char* kindName(PairKind kind) {
    switch (kind) {
    case PairKind::Neighbour: return "neighbour";
    case PairKind::Bridge: return "bridge";
    case PairKind::Skip: return "skip";
    }
    return "";
}

const char* fitName(PairOutcome::Fit fit) {
    switch (fit) {
    case PairOutcome::Fit::Confirmed: return "confirmed";
    case PairOutcome::Fit::Rough: return "rough";
    case PairOutcome::Fit::None: return "none";
    }
    return "";
}

// The frames' sizes, transforms and residuals in the report, and every pair estimated.
void reportTransforms(RunReport& report, const LoadedStack& stack, const PlacedStack& placed) {
    report.workingScale = stack.workingScale;
    report.referenceSize = referenceSizeOf(placed, stack);
    const StackSolution& solution = placed.solution;
    for (int k = 0; k < stack.imageCount; ++k) {
        FrameReport& frame = report.frames.at(k);
        frame.size = stack.fullSizes.at(k);
        frame.transform = solution.transforms.at(k);
        // The reference is where the others are placed, by no pair: it has no residual.
        if (k != placed.reference && solution.placed.at(k)) frame.residual = solution.frameResidual.at(k);
    }
    for (std::size_t p = 0; p < placed.pairs.size(); ++p) {
        const StackPair& pair = placed.pairs[p];
        if (!pair.estimated) continue;
        if (pair.kind == PairKind::Neighbour) report.frames.at(pair.later).pairTransform = placed.fullPairs[p];
        PairReport entry;
        entry.earlier = pair.earlier;
        entry.later = pair.later;
        entry.kind = kindName(pair.kind);
        entry.fit = fitName(pair.outcome.fit);
        entry.transform = placed.fullPairs[p];
        if (const int m = placed.measured[p]; m >= 0) {
            entry.kept = static_cast<bool>(solution.kept.at(m));
            entry.residual = solution.pairResidual.at(m);
        }
        report.pairs.push_back(entry);
    }
}

// The message for each image that has no output (empty for the others), each reported.
std::vector<std::string> reportWriteFailures(const std::vector<WriteFailure>& failures,
                                             const std::vector<std::string>& names) {
    std::vector<std::string> errors;
    for (std::size_t k = 0; k < failures.size(); ++k) {
        const WriteFailure& failure = failures[k];
        errors.push_back(failure.unread       ? "cannot read image " + quoted(names[k]) + " again to warp it"
                         : failure.failed() ? "cannot write " + quoted(makeOutputName(static_cast<int>(k))) + ": " +
                                                  failure.saving
                                            : "");
        if (!errors.back().empty()) reportError(errors.back());
    }
    return errors;
}

// The frames' outputs or write errors in the report, and the area every output covers.
void reportOutputs(RunReport& report, const std::vector<std::string>& writeErrors) {
    std::vector<cv::Mat> written;
    std::vector<cv::Size> sizes;
    for (std::size_t k = 0; k < writeErrors.size(); ++k) {
        FrameReport& frame = report.frames.at(k);
        if (!writeErrors[k].empty()) {
            frame.errors.push_back(writeErrors[k]);
            continue;
        }
        frame.output = makeOutputName(static_cast<int>(k));
        written.push_back(frame.transform);
        sizes.push_back(frame.size);
    }
    report.coveredArea = coveredArea(written, sizes, report.referenceSize);
}

// "A", "A and B", "A, B and C", ... with at most a few names and then how many more.
std::string listOfNames(const std::vector<std::string>& names) {
    constexpr std::size_t kNamesShown = 5;
    const std::size_t shown = names.size() > kNamesShown ? kNamesShown - 1 : names.size();
    std::string list;
    for (std::size_t i = 0; i < shown; ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    if (shown < names.size()) list += " and " + std::to_string(names.size() - shown) + " more";
    return list;
}

// Files named as outputs beyond the frames this run read are warned about once: a blending
// program given a0*.tif would take them for this run's. They are left in place: nothing tells
// for sure that they are not someone's work. (An output of a frame read whose write failed has
// its error already.)
void reportEarlierOutputs(RunReport& report, int framesRead) {
    const std::vector<std::string> left = outputsFromIndex(framesRead);
    if (left.empty()) return;
    const std::string warning = listOfNames(left) + (left.size() == 1 ? " is" : " are") +
                                " left from an earlier run: " +
                                (left.size() == 1 ? "it is not an output" : "they are not outputs") + " of this one";
    reportWarning(warning);
    report.warnings.push_back(warning);
}

// reported: the earlier run's transforms to apply, or none to estimate them; mask: where the
// estimation may look in every frame, empty for everywhere.
int alignStack(const std::vector<std::string>& names, const RunOptions& options, const ReportedTransforms* reported,
               const cv::Mat& mask, RunReport& report) {
    IntakeOptions intake;
    intake.memoryBudget = options.memoryBudget ? options.memoryBudget : halfThePhysicalMemory();
    intake.threads = options.threads;
    intake.depth = options.depth.value_or(SampleDepth::Eight);
    intake.mustKeep = inputsNamedAsOutputs(names);
    intake.cameraMetadata = options.exifMetadata.value_or(false);
    intake.measureDetail = options.reference && options.reference->rule == ReferenceSetting::Rule::Auto;
    intake.detect = !reported;
    intake.brightnessGrids = options.matchBrightness;
    intake.mask = mask;
    report.threads = options.threads;
    if (options.validAlpha) report.alpha = "valid";
    if (options.matchBrightness) report.brightness = kBrightnessMatched;
    report.memoryBudget = intake.memoryBudget;
    report.motion = reported ? reported->motion : motionName(options.motion.value_or(MotionModel::ScaleShift));
    if (reported) report.transformsFile = options.transformsFile;
    if (!mask.empty()) report.maskFile = options.maskFile;
    report.depth = intake.depth == SampleDepth::Sixteen ? 16 : 8;
    report.exifMetadata = intake.cameraMetadata;
    report.cropToCommonArea = options.cropToCommonArea;
    for (std::size_t k = 0; k < names.size(); ++k)
        if (intake.mustKeep[k])
            warnAbout(report.frames.at(k), quoted(names[k]) + " is an input and an output name of this run");
    intake.imageDone = advanceProgress;
    startProgress(reported ? "reading" : "reading and detecting", static_cast<int>(names.size()));
    LoadedStack stack = loadStack(names, intake);
    const int n = stack.imageCount;
    if (n == 0) {
        reportErrorAbout(report.frames.front(), "cannot read image " + quoted(names.front()));
        return kExitFailure;
    }
    if (!mask.empty()) {
        const std::string misfit = maskMisfit(mask, stack.fullSizes, names, options.maskFile);
        if (!misfit.empty()) {
            reportUsageError(misfit);
            return kExitUsage;
        }
    }
    std::vector<Transform> applied;
    if (reported) {
        const std::string misfit = fitToFrames(*reported, stack.fullSizes, names, options.transformsFile, applied);
        if (!misfit.empty()) {
            reportUsageError(misfit);
            return kExitUsage;
        }
        if (reported->reference >= n) {
            reportErrorAbout(report.frames.at(reported->reference),
                             "cannot read image " + quoted(names[reported->reference]) +
                                 ", the reference of the transforms applied; nothing is written");
            return kExitFailure;
        }
    }
    int status = kExitSuccess;
    for (int k : stack.damagedImages) {
        warnAbout(report.frames.at(k), describeDamage(names[k], stack.sources[k]));
        status = kExitFailure;
    }
    for (const LoadedStack::ReducedImage& reduced : stack.reducedImages)
        warnAbout(report.frames.at(reduced.index),
                  describeReducedFrame(names[reduced.index], reduced.decoded, stack.fullSizes[reduced.index], names[0],
                                       stack.fullSizes[0]));
    if (const std::string beyond = describeFramesBeyondBudget(names, stack.workBytes, intake.memoryBudget);
        !beyond.empty()) {
        reportWarning(beyond);
        report.warnings.push_back(beyond);
    }
    for (int k = 0; k < n; ++k) {
        if (stack.sources[k].unsoundProfileBytes)
            warnAbout(report.frames.at(k), describeUnsoundProfile(names[k], stack.sources[k]));
        if (!stack.sources[k].cameraMetadataLeftOut.empty())
            warnAbout(report.frames.at(k), describeLeftOutCameraMetadata(names[k], stack.sources[k]));
    }
    if (n < static_cast<int>(names.size())) {
        warnAbout(report.frames.at(n), "cannot read image " + quoted(names[n]) + "; it and the images after it (" +
                                           std::to_string(names.size() - n) + " in all) are left out");
        status = kExitFailure;
    }
    reportStageDone();

    // With transforms given there is nothing to match; the stages' "Done" lines come all the same.
    std::vector<MatchList> matches, similar;
    const int radius = positionRadiusFor(stack.workingSize.width);
    if (!reported) startProgress("matching", std::max(n - 1, 0));
    if (!reported) matches = matchNeighbours(stack, options.threads, advanceProgress);
    reportStageDone();
    if (!reported) similar = filterNeighbourMatches(matches, stack, radius, options.threads);
    reportStageDone();
    bool complete = true;
    const AlignedStack aligned = estimateAndWriteReported(matches, similar, stack, names, options,
                                                          reported ? &applied : nullptr,
                                                          reported ? reported->reference : 0, report, complete);
    if (!complete || !aligned.written) status = kExitFailure;
    const std::vector<std::string> writeErrors = reportWriteFailures(aligned.writeFailures, names);
    if (options.transforms) *options.transforms = aligned.placed.solution.transforms;
    reportTransforms(report, stack, aligned.placed);
    reportOutputs(report, writeErrors);
    reportBrightness(report, aligned.brightness);
    reportEarlierOutputs(report, n);
    return status;
}

// The report must not take the place of an input or an output of the run.
std::string reportClash(const ReportFile& reportFile, const std::vector<std::string>& names) {
    if (!reportFile.isOpen()) return {};
    const std::string report = "the report " + quoted(reportFile.path()) + " would replace ";
    for (const std::string& name : names)
        if (reportFile.replacesFileOf(name)) return report + "the input " + quoted(name);
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string output = makeOutputName(static_cast<int>(k));
        if (reportFile.replaces(outputDirectory(), output)) return report + "the output " + quoted(output);
    }
    return {};
}

std::string outputDirectoryError(const std::string& directory, const std::string& reason) {
    return std::string("cannot write the outputs into ") + kOutputVariable + " " + quoted(directory) + ": " + reason;
}

int run(const std::vector<std::string>& arguments, const RunOptions& options, const std::string& settingsError,
        RunReport& report, ReportFile& reportFile) {
    const CommandLine line = parseCommandLine(arguments);
    if (line.kind == CommandLine::Kind::Version) {
        printVersion();
        reportUsageOnTerminal();
        return kExitSuccess;
    }
    if (line.kind == CommandLine::Kind::UsageError) {
        reportUsageError(line.error);
        return kExitUsage;
    }
    if (!settingsError.empty()) {
        reportUsageError(settingsError);
        return kExitUsage;
    }
    if (const std::string error =
            referenceRangeError(options.reference.value_or(ReferenceSetting{}), static_cast<int>(line.imageNames.size()));
        !error.empty()) {
        reportUsageError(error);
        return kExitUsage;
    }
    if (const char* path = std::getenv(kReportVariable)) {
        std::string error;
        withCallersStandardError([&] { error = reportFile.open(path); });
        if (!error.empty()) {
            reportUsageError(error);
            return kExitUsage;
        }
    }
    OutputDirectory outputs;
    if (!options.outputDirectory.empty()) {
        const std::string error = outputs.open(options.outputDirectory);
        if (!error.empty()) {
            reportUsageError(outputDirectoryError(options.outputDirectory, error));
            return kExitUsage;
        }
    }
    ReportedTransforms reported;
    if (!options.transformsFile.empty()) {
        const std::string error = readTransformsFile(options.transformsFile, line.imageNames.size(), reported);
        if (!error.empty()) {
            reportUsageError(error);
            return kExitUsage;
        }
    }
    // Nothing is estimated with an earlier run's transforms: the mask has nothing to say there.
    cv::Mat mask;
    if (!options.maskFile.empty() && options.transformsFile.empty()) {
        if (const std::string error = readMaskFile(options.maskFile, mask); !error.empty()) {
            reportUsageError(error);
            return kExitUsage;
        }
    }
    DirectoryGuard directory;
    std::string error;
    if (!line.imageDirectory.empty() && !directory.enter(line.imageDirectory, error)) {
        reportUsageError("cannot enter the image directory " + quoted(line.imageDirectory) + ": " + error);
        return kExitUsage;
    }
    if (const std::string clash = reportClash(reportFile, line.imageNames); !clash.empty()) {
        reportUsageError(clash);
        return kExitUsage;
    }
    const std::string unwritable = checkOutputDirectory();
    if (!unwritable.empty() && !options.outputDirectory.empty()) {
        reportUsageError(outputDirectoryError(options.outputDirectory, unwritable));
        return kExitUsage;
    }
    report.imageDirectory = line.imageDirectory;
    report.outputDirectory = options.outputDirectory;
    for (const std::string& name : line.imageNames) report.frames.emplace_back().input = name;
    if (!unwritable.empty()) {
        const std::string message = line.imageDirectory.empty()
                                        ? "cannot write the outputs into the current directory: " + unwritable
                                        : "cannot write the outputs into the image directory " +
                                              quoted(line.imageDirectory) + ": " + unwritable;
        reportError(message);
        report.errors.push_back(message);
        return kExitFailure;
    }
    return alignStack(line.imageNames, options, options.transformsFile.empty() ? nullptr : &reported, mask, report);
}

// The end of a run that got as far as the images: the report written when one was asked for
// (a report that cannot be written fails the run), then on a terminal the summary of a
// complete run, or of one with failures: its outputs as the report has them, and the reference
// when the run chose it (sayReference).
int finishRun(int status, RunReport& report, const ReportFile& reportFile,
              std::chrono::steady_clock::time_point started, bool sayReference) {
    if (report.frames.empty() || status == kExitUsage) return status;  // no report after a usage error
    report.version = versionNumber();
    report.status = status;
    if (reportFile.isOpen()) {
        eraseProgress();
        const std::string error = reportFile.write(reportJson(report));
        if (!error.empty()) {
            reportError(error);
            status = kExitFailure;
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    const std::string reference = sayReference ? describeReference(report) : "";
    if (status == kExitSuccess) {
        const int images = static_cast<int>(report.frames.size());
        reportRunSummary(images, seconds.count(), makeOutputName(0), makeOutputName(images - 1), reference);
    } else if (status == kExitFailure) {
        reportIncompleteRunSummary(seconds.count(), countOutputs(report), nameDoubtfulOutputs(report), reference);
    }
    return status;
}

// An exception's text on one line: OpenCV's messages span several lines.
std::string asOneLine(const std::string& text) {
    std::string line;
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string failureMessage(const std::exception& e) { return isOutOfMemory(e) ? kOutOfMemory : asOneLine(e.what()); }

}  // namespace

std::string applyEnvironmentSettings(RunOptions& options) {
    EnvironmentSettings settings;
    if (const auto malformed = readEnvironmentSettings(settings))
        return malformed->variable + " must " + malformed->requirement + ", not " + quoted(malformed->value);
    if (options.threads <= 0 && settings.threads) options.threads = *settings.threads;
    if (options.memoryBudget == 0 && settings.memoryBudget) options.memoryBudget = *settings.memoryBudget;
    if (!options.motion) options.motion = settings.motion;
    if (!options.exifMetadata && settings.exifMetadata) options.exifMetadata = true;
    if (options.outputDirectory.empty()) options.outputDirectory = settings.outputDirectory;
    options.cropToCommonArea = options.cropToCommonArea || settings.cropToCommonArea;
    if (!options.depth) options.depth = settings.depth;
    if (!options.reference) options.reference = settings.reference;
    if (options.transformsFile.empty()) options.transformsFile = settings.transformsFile;
    options.validAlpha = options.validAlpha || settings.validAlpha;
    options.matchBrightness = options.matchBrightness || settings.matchBrightness;
    if (options.maskFile.empty()) options.maskFile = settings.maskFile;
    return {};
}

int runAlignment(const std::vector<std::string>& arguments, const RunOptions& options) {
    openStandardStreams();
    const RunSignals signals(beforeInterruptExit);
    // The library's own log lines (an unreadable file, for one) would add to the lines that
    // callers read; every failure is reported by the run itself.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    keepLargeBlocksForReuse();
    ConsoleSession console;
    RunOptions resolved = options;
    const std::string settingsError = applyEnvironmentSettings(resolved);
    if (resolved.threads <= 0) resolved.threads = availableProcessors();
    if (!resolved.samplingSeed) resolved.samplingSeed = kSamplingSeed;
    const auto started = std::chrono::steady_clock::now();
    RunReport report;
    ReportFile reportFile;
    int status = kExitFailure;
    std::string failure;
    useThreadsForOpenCV(resolved.threads);
    try {
        status = run(arguments, resolved, settingsError, report, reportFile);
    } catch (const std::exception& e) {
        failure = failureMessage(e);
    } catch (...) {
        failure = "unexpected failure";
    }
    if (!failure.empty()) {
        reportError(failure);
        report.errors.push_back(failure);
    }
    try {
        return finishRun(status, report, reportFile, started,
                         resolved.reference && resolved.reference->rule == ReferenceSetting::Rule::Auto);
    } catch (const std::exception& e) {
        reportError(failureMessage(e));
    }
    return kExitFailure;
}

}  // namespace stackalign
