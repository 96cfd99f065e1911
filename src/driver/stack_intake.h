// SPDX-License-Identifier: Apache-2.0
// Reading and describing the stack, several images at a time: every image is decoded, turned
// into its working image, and its key points are found and described. Full images are kept
// while they fit in a memory budget; the others are read again when they are warped, and
// their grey working images wait in a temporary file, so that memory does not grow with the
// number of images beyond the budget.
#pragma once

#include "image_checks.h"
#include "image_store.h"
#include "types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace stackalign {

struct IntakeOptions {
    std::size_t memoryBudget = 0;  // bytes of decoded full images that may be kept
    int threads = 1;
    std::vector<bool> mustKeep;    // per name: keep the full image whatever the budget
};

struct LoadedStack {
    std::vector<cv::Mat> fullImages;     // empty where the image is to be read again
    ImageStore greyWorkingImages;        // in grey, 8 bits; in memory beside a kept full image
    cv::Size workingSize;                // of working image 0
    cv::Size referenceSize;              // of full image 0: the size of every output
    std::vector<KeyPointList> keyPoints;
    std::vector<DescriptorMatrix> descriptors;
    float workingScale = 0.0f;           // decided from the size of image 0
    int imageCount = 0;                  // images read before the first one that could not be
    std::vector<InputImage> sources;     // what identifies each file and what its decoder said
    std::vector<int> damagedImages;      // indexes, increasing, of files decoded with complaints
    // Per image, its input's ICC profile as one row of bytes (empty: none); in memory beside a
    // kept full image, counted in the budget with it.
    ImageStore colourProfiles;
    std::vector<cv::Size> fullSizes;     // per image, the size of its full image
};

// Reads names in order of index; the stack is cut at the first image that cannot be read.
LoadedStack loadStack(const std::vector<std::string>& names, const IntakeOptions& options);

// The ICC profile of image k, byte for byte; empty for none.
std::string colourProfileOf(const LoadedStack& stack, int k);

}  // namespace stackalign
