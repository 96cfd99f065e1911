// SPDX-License-Identifier: Apache-2.0
// An earlier run's report read back for its transforms (STACKALIGN_TRANSFORMS): the text is
// parsed by the JSON library and every field the run takes from it is checked as hostile input
// (types, ranges, the form of each transform); the rest of the report is not looked at.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace stackalign {

// What a run that applies an earlier run's transforms takes from its report.
struct ReportedTransforms {
    std::string motion = "scale-shift";  // the earlier run's motion: "scale-shift", "similarity" (transforms
                                         // that turn) or "shift" (transforms of scale 1)
    int reference = 0;                // the frame the others are placed onto, its transform the identity
    std::vector<cv::Size> sizes;      // per frame, of its input
    std::vector<cv::Mat> transforms;  // per frame, 2x3 CV_32F onto the reference, full-image pixels
};

// The most bytes that a report of `frames` frames may take: several times what a run writes for
// frames with long names and many messages.
std::size_t reportByteLimit(std::size_t frames);

// The scales a transform of the report may have (the size of its linear part), far beyond the
// magnification that a stack's frames drift by.
constexpr double kSmallestReportedScale = 0.5;
constexpr double kLargestReportedScale = 2.0;
// The largest shift of a transform, in multiples of the larger side of frame 0: a frame placed
// further away shows nothing of frame 0's scene.
constexpr double kLargestReportedShiftSides = 8.0;
// The deepest nesting of arrays and objects read (a report nests 4 deep).
constexpr int kDeepestReportNesting = 16;

// Reads text as the report of a run of `frames` images by the tool of version `version`. Empty
// when it is one, transforms then filled; otherwise what is wrong, worded to follow the file's
// name: "is not JSON: ...", or ": frames[2].transform is missing" for a field.
std::string readReportedTransforms(const std::string& text, std::size_t frames, const std::string& version,
                                   ReportedTransforms& transforms);

}  // namespace stackalign
