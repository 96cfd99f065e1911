// SPDX-License-Identifier: Apache-2.0
#include "run_summary.h"

#include "console.h"
#include "output_name.h"

#include <vector>

namespace stackalign {

namespace {

// Frames named in one list of the line; a stack cut early would otherwise fill the screen.
constexpr std::size_t kMostNamed = 8;

bool isSuspect(const FrameReport& frame) {
    return !frame.warnings.empty() || !frame.errors.empty() || frame.confirmed == false;
}

// The indexes must come from report.frames itself, as they are not checked here. A frame without
// an output is listed under the name makeOutputName gives its index. With 10 frames, the first 8
// are named and " and 2 more" follows.
std::string frameList(const RunReport& report, const std::vector<int>& frames) {
    std::string list;
    for (std::size_t i = 0; i < frames.size() && i < kMostNamed; ++i) {
        const FrameReport& frame = report.frames[frames[i]];
        const std::string output = frame.output.empty() ? makeOutputName(frames[i]) : frame.output;
        list += (i == 0 ? "" : ", ") + output + " (" + quoted(frame.input) + ")";
    }
    if (frames.size() > kMostNamed) list += " and " + std::to_string(frames.size() - kMostNamed) + " more";
    return list;
}

}  // namespace

std::string describeReference(const RunReport& report) {
    // Tests whether a reference is present, not its value, so frame 0 as the reference is still
    // described.
    if (!report.reference) return {};
    const int k = *report.reference;
    return "reference: " + makeOutputName(k) + " (" + quoted(report.frames.at(k).input) + "), " +
           report.referenceReason;
}

std::string countOutputs(const RunReport& report) {
    std::size_t written = 0;
    // Each comparison adds 0 or 1, so a frame counts as written exactly when its output name is
    // filled in.
    for (const FrameReport& frame : report.frames) written += !frame.output.empty();
    return std::to_string(written) + " of " + std::to_string(report.frames.size()) + " outputs written";
}

std::string nameDoubtfulOutputs(const RunReport& report) {
    std::vector<int> suspect, missing;
    for (std::size_t k = 0; k < report.frames.size(); ++k) {
        const FrameReport& frame = report.frames[k];
        // A frame without an output goes only into the missing list, even when it also has errors,
        // so no frame is named twice.
        if (frame.output.empty()) missing.push_back(static_cast<int>(k));
        else if (isSuspect(frame)) suspect.push_back(static_cast<int>(k));
    }
    std::string named;
    if (!suspect.empty()) named += "suspect: " + frameList(report, suspect);
    // The std::string is needed because two plain character pointers cannot be joined with +.
    if (!missing.empty()) named += (named.empty() ? "" : "; ") + std::string("not written: ") + frameList(report, missing);
    return named;
}

}  // namespace stackalign
