// SPDX-License-Identifier: Apache-2.0
// The input files of a stack between reading and writing: each decoded image and its colour
// profile stay in memory while they fit in a budget; beyond it the image is read again for its
// warp and its profile waits in a temporary file, so that memory does not grow with the stack.
#pragma once

#include "image_reading.h"
#include "image_store.h"

#include <atomic>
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
    std::vector<cv::Size> fullSizes;     // per image, the size of its full image
    // Whether the inputs' EXIF data is carried into the outputs: then, per image, the block as
    // one row of bytes, kept and counted like its profile.
    bool carriesCameraMetadata = false;
    ImageStore cameraMetadata;
    SampleDepth depth = SampleDepth::Eight;  // what the images are read at (or read again at)
};

// Bytes of decoded full images and their profiles that may stay in memory, shared by the
// threads that read the stack.
struct MemoryBudget {
    std::size_t limit = 0;
    std::atomic<std::size_t> used{0};
};

// Makes room for count images, or cuts the stack to its first count.
void resizeStackFiles(StackFiles& files, int count);

// Takes in image index, decoded from the file name as input.image (input keeps the rest): its
// colour profile (and camera metadata, when carried) is read, and all stay in memory when mustKeep or when they fit in the
// budget. Returns whether they were kept. Safe from several threads for different indexes.
bool keepStackImage(StackFiles& files, int index, const std::string& name, InputImage input, bool mustKeep,
                    MemoryBudget& budget);

// The full image of index k, handed over (the stack lets go of it) or read again from the file
// name; empty when the file is no longer the one first read.
cv::Mat takeFullImage(StackFiles& files, const std::string& name, int k);

// The ICC profile of image k, byte for byte; empty for none.
std::string colourProfileOf(const StackFiles& files, int k);

// The EXIF block of image k as readCameraMetadata made it; empty for none.
std::string cameraMetadataOf(const StackFiles& files, int k);

}  // namespace stackalign
