// SPDX-License-Identifier: Apache-2.0
#include "transforms_file.h"

#include "applied_transforms.h"
#include "console.h"
#include "environment_settings.h"
#include "file_reading.h"

#include <cstdio>

namespace stackalign {

namespace {

// Takes over an earlier run's transforms in two steps: readTransformsFile loads and parses the
// report, then fitToFrames matches the result to the sizes of the frames. Both return an empty
// string on success and otherwise a message led by the variable's name, so the caller must test
// that string before using the output argument.
std::string transformsError(const std::string& message) { return std::string(kTransformsVariable) + ": " + message; }

std::string sizeText(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

}  // namespace

std::string readTransformsFile(const std::string& path, std::size_t frames, ReportedTransforms& transforms) {
    const std::size_t limit = reportByteLimit(frames);
    const FileText file = readWholeFile(path, limit);
    if (!file.reason.empty()) return transformsError(quoted(path) + " cannot be read: " + file.reason);
    if (file.tooLarge)
        return transformsError(quoted(path) + " is larger than " + std::to_string(limit) +
                               " bytes, more than a report of " + std::to_string(frames) + " frames takes");
    const std::string problem = readReportedTransforms(file.text, frames, versionNumber(), transforms);
    // The parser's text follows the quoted path directly, so it has to bring its own separator.
    return problem.empty() ? problem : transformsError(quoted(path) + problem);
}

std::string fitToFrames(const ReportedTransforms& reported, const std::vector<cv::Size>& sizes,
                        const std::vector<std::string>& names, const std::string& path,
                        std::vector<Transform>& transforms) {
    const FittedTransforms fitted = fitTransforms(reported.transforms, reported.sizes, sizes);
    const int k = fitted.misfit;
    // A negative misfit means that all frames fit; otherwise it is the index of the offending
    // frame, and transforms stays untouched.
    if (k < 0) {
        transforms = fitted.transforms;
        return {};
    }
    char times[32];
    // %g drops trailing zeros: a factor of 2 prints as "2", where std::to_string would give
    // "2.000000".
    std::snprintf(times, sizeof times, "%g", fitted.factor);
    return transformsError(quoted(names.at(k)) + " is " + sizeText(sizes[k]) + ", not " + sizeText(fitted.expected) +
                           " (frames[" + std::to_string(k) + "].size in " + quoted(path) + ", " +
                           sizeText(reported.sizes[k]) + ", times " + times + " as for frame 0)");
}

}  // namespace stackalign
