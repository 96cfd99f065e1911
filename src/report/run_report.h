// SPDX-License-Identifier: Apache-2.0
// What a run did, for programs and people: per frame its names, its pair and composed
// transforms, whether confirmed pairs placed it and every message about it; every pair estimated
// and what placing the frames made of it; for the stack the reference frame and why, the area
// that every output covers with real pixels, the status and the settings.
// Rendered as JSON for the file that STACKALIGN_REPORT names.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace stackalign {

struct FrameReport {
    std::string input;
    std::string output;     // empty when no output was written for the frame
    cv::Size size;          // of the decoded input; empty when it was not read
    cv::Mat pairTransform;  // 2x3 onto the frame before, full-image pixels; empty for frame 0
    cv::Mat transform;      // 2x3 onto the reference, full-image pixels; empty when not aligned
    std::optional<bool> confirmed;  // whether pairs the images confirmed placed the frame; none for
                                    // the reference
    std::optional<double> residual;  // the largest disagreement, in pixels at the corners, between
                                     // the frame's placement and a pair it was placed by; none for
                                     // the reference
    cv::Mat brightness;  // 3x6 when brightness is matched: per row (red, green, blue) the gain's
                         // coefficients of 1, X, Y, X^2, X*Y, Y^2; empty when no output was written
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
};

// One pair of frames that was estimated: a neighbour pair, or frames further apart.
struct PairReport {
    int earlier = 0, later = 0;
    std::string kind;        // "neighbour", "bridge" or "skip"
    std::string fit;         // "confirmed", "rough" or "none"
    cv::Mat transform;       // 2x3, the later frame onto the earlier one, full-image pixels
    std::optional<bool> kept;        // for a confirmed pair: whether the placement agrees with it
    std::optional<double> residual;  // for a confirmed pair: pixels at the corners between them
};

struct RunReport {
    std::string version;  // the tool's version number
    int status = 0;
    int threads = 0;
    std::size_t memoryBudget = 0;
    std::string imageDirectory;
    std::string outputDirectory;  // as STACKALIGN_OUTPUT gave it; empty: the image directory
    std::string motion = "scale-shift";  // the motion model: "scale-shift", "similarity" or "shift"
    int depth = 8;                // bits per sample read and written
    bool exifMetadata = false;    // each output carries its input's EXIF data
    bool cropToCommonArea = false;  // STACKALIGN_CROP=common was asked for
    std::string transformsFile;   // as STACKALIGN_TRANSFORMS gave it: the report whose transforms
                                  // were applied, not estimated; empty when they were estimated
    std::string maskFile;         // as STACKALIGN_MASK gave it: where the estimation looked; empty
                                  // when it looked everywhere
    float workingScale = 0.0f;
    std::optional<int> reference;  // the frame every other is aligned onto; none before the frames are placed
    std::string referenceReason;   // why it is that frame
    std::optional<std::string> alpha;  // as STACKALIGN_ALPHA gave it; none when unset
    cv::Size referenceSize;       // of the reference: the size of every output
    cv::Rect coveredArea;         // of the reference's frame, covered by every output with real pixels
    std::optional<cv::Rect> crop;  // of the reference's frame, the part every output was cut to, when one was
    std::string brightness;        // as STACKALIGN_BRIGHTNESS gave it; empty: not matched, and
                                   // neither the settings nor the frames say anything of it
    std::vector<FrameReport> frames;
    std::vector<PairReport> pairs;
    std::vector<std::string> errors;  // about the run rather than one frame
    std::vector<std::string> warnings;  // about the run rather than one frame
};

// The report as a JSON document, valid UTF-8 whatever the names hold: each byte that is not
// part of a UTF-8 character appears as U+FFFD (frame k is the k-th image argument all the same).
std::string reportJson(const RunReport& report);

}  // namespace stackalign
