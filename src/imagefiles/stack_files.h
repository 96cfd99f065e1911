// SPDX-License-Identifier: Apache-2.0
// The input files of a stack between reading and writing: each decoded image and its colour
// profile stay in memory while they fit in a budget; beyond it the image is read again for its
// warp and its profile waits in a temporary file, so that memory does not grow with the stack.
#pragma once

#include "image_reading.h"
#include "image_store.h"
#include "memory_budget.h"

#include <cstddef>
#include <string>
#include <vector>

namespace stackalign {

struct StackFiles {
    std::vector<cv::Mat> fullImages;     // empty where the image is to be read again
    std::vector<InputImage> sources;     // what identifies each file and what its decoder said
    // Per image, its input's ICC profile as one row of bytes (empty: none); in memory beside a
    // kept full image, counted in the budget with it.
    ImageStore colourProfiles;
    std::vector<cv::Size> fullSizes;     // per image, the size of its full image (see reducedTo)
    std::vector<std::size_t> keptBytes;  // per image, what it holds of the memory budget while kept
    // Whether the inputs' EXIF data is carried into the outputs: then, per image, the block as
    // one row of bytes, kept and counted like its profile.
    bool carriesCameraMetadata = false;
    ImageStore cameraMetadata;
    SampleDepth depth = SampleDepth::Eight;  // what the images are read at (or read again at)
};

// Makes room for count images, or cuts the stack to its first count.
void resizeStackFiles(StackFiles& files, int count);

// Takes in image index, decoded from the file name as input.image (input keeps the rest): its
// colour profile (and camera metadata, when carried) is read, and all stay in memory when mustKeep or when they fit in the
// budget with `room` bytes left for the work under way, and beside them `alsoKept` bytes (the
// image's grey working image). Returns whether they were kept. Safe from several threads for
// different indexes.
bool keepStackImage(StackFiles& files, int index, const std::string& name, InputImage input, bool mustKeep,
                    MemoryBudget& budget, std::size_t room = 0, std::size_t alsoKept = 0);

// The full image of index k, handed over (the stack lets go of it, though not of its share of the
// budget) or read again from the file name, beforeDecoding called first, and reduced to the size
// the stack holds for it; empty when the file is no longer the one first read.
cv::Mat takeFullImage(StackFiles& files, const std::string& name, int k, const BeforeDecoding& beforeDecoding = {});

// A frame reduced as a whole to size (by area), or the frame itself when it has that size.
cv::Mat reducedTo(const cv::Mat& frame, cv::Size size);

// The ICC profile of image k, byte for byte; empty for none.
std::string colourProfileOf(const StackFiles& files, int k);

// The EXIF block of image k as readCameraMetadata made it; empty for none.
std::string cameraMetadataOf(const StackFiles& files, int k);

}  // namespace stackalign
