// SPDX-License-Identifier: Apache-2.0
// The whole run of the tool: command line, reading, the alignment stages in order, saving.
#pragma once

#include "types.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace stackalign {

struct RunOptions {
    // Bytes of decoded full images kept from reading to warping; images beyond it are read
    // again for the warp. 0: half of the physical memory.
    std::size_t memoryBudget = 0;
    // Threads for the per-image and per-pair stages. 0: one per core.
    int threads = 0;
    // The seed of the estimation's sampling. Unset: a fixed one, so that every run of the same
    // inputs writes the same files.
    std::optional<unsigned> samplingSeed;
    // The motion between neighbours that is estimated. Unset: scale and shift.
    std::optional<MotionModel> motion;
    // Whether every output carries its input's EXIF data. Unset: no output carries any.
    std::optional<bool> exifMetadata;
    // The directory the outputs go into, relative to the start directory. Empty: the image directory.
    std::string outputDirectory;
    // Every output cut to the area that every aligned frame covers.
    bool cropToCommonArea = false;
    // The depth of the samples read and written. Unset: 8 bits.
    std::optional<SampleDepth> depth;
    // The frame every other is aligned onto. Unset: the first.
    std::optional<ReferenceSetting> reference;
    // An earlier run's report, relative to the start directory, whose transforms are applied
    // instead of estimated. Empty: the transforms are estimated.
    std::string transformsFile;
    // Every output with an alpha channel, opaque where it is interpolated from its own frame.
    bool validAlpha = false;
    // Every output's brightness and colour matched to the reference's.
    bool matchBrightness = false;
    // An image of where in every frame the estimation may look (white) and where not (black),
    // relative to the start directory. Empty: everywhere.
    std::string maskFile;
    // When set, receives the transform of every image onto the reference, in full-image pixels.
    std::vector<cv::Mat>* transforms = nullptr;
};

// Fills the threads and the memory budget that options leave at 0, the motion model, the
// metadata, the sample depth and the reference that they leave unset, the output directory, the
// transforms file and the mask they leave empty and the crop, the alpha and the brightness match
// they leave off, from the environment (environment_settings.h). Every variable is checked
// whenever it is set; returns the usage error that names the first malformed one, or an empty
// string.
std::string applyEnvironmentSettings(RunOptions& options);

// Takes the argument vector, program name first, and returns the exit status.
int runAlignment(const std::vector<std::string>& arguments, const RunOptions& options = {});

}  // namespace stackalign
