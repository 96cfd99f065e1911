// SPDX-License-Identifier: Apache-2.0
// The earlier run's report that STACKALIGN_TRANSFORMS names, relative to the directory the run
// starts in: read whole within a limit by imagefiles, its transforms taken by report's reading
// and fitted to the frames by the stack's, and what goes wrong with it, or with the frames it is
// applied to, worded for the console.
#pragma once

#include "report_reading.h"
#include "types.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace stackalign {

// Reads the report that path names for a run of `frames` image arguments. Returns the usage
// error ("STACKALIGN_TRANSFORMS: 'FILE' ...") or an empty string, transforms then filled.
std::string readTransformsFile(const std::string& path, std::size_t frames, ReportedTransforms& transforms);

// The report's transforms fitted to the frames read, of `sizes` (fitTransforms); the usage
// error naming the first frame whose size does not fit, or an empty string, transforms then filled.
std::string fitToFrames(const ReportedTransforms& reported, const std::vector<cv::Size>& sizes,
                        const std::vector<std::string>& names, const std::string& path,
                        std::vector<Transform>& transforms);

}  // namespace stackalign
