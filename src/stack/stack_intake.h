// SPDX-License-Identifier: Apache-2.0
// Reading and describing the stack, several images at a time: every image is read from its
// file, turned into its working image, and its key points are found and described. The files'
// part (decoded images within the memory budget, colour profiles) is kept as StackFiles; the
// grey working images follow their full image into memory or into a temporary file.
#pragma once

#include "brightness_grid.h"
#include "image_store.h"
#include "stack_files.h"
#include "types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stackalign {

struct IntakeOptions {
    std::size_t memoryBudget = 0;  // bytes of images kept and of the work under way on others
    int threads = 1;
    SampleDepth depth = SampleDepth::Eight;  // of the full images read, and of the outputs
    std::vector<bool> mustKeep;    // per name: keep the full image whatever the budget
    bool cameraMetadata = false;   // read each input's EXIF data to carry it into its output
    bool measureDetail = false;    // measure each working image's detail (for choosing the reference)
    bool detect = true;            // false: no working image or key points (the transforms are given)
    bool brightnessGrids = false;  // reduce every image for matching every output's brightness to the reference
    cv::Mat mask;                  // where in every frame the estimation may look (CV_8U, 255), in
                                   // the frame's own pixels once resized to it; empty: everywhere
    std::function<void()> imageDone;  // when given, called once per image read (or not), from any thread
};

// The stack's files (full images, sources, colour profiles, full sizes) and what the run made
// of them.
struct LoadedStack : StackFiles {
    ImageStore greyWorkingImages;        // in grey, 8 bits (16 for 16-bit frames); in memory
                                         // beside a kept full image; let go of by the pair
                                         // estimation, which alone reads them
    cv::Size workingSize;                // of working image 0
    std::vector<KeyPointList> keyPoints;
    std::vector<DescriptorMatrix> descriptors;
    std::vector<double> detail;          // per image, detailEnergy of its working image, when measured
    float workingScale = 0.0f;           // decided from the size of image 0
    int imageCount = 0;                  // images read before the first one that could not be
    std::vector<int> damagedImages;      // indexes, increasing, of files decoded with complaints
    std::vector<BrightnessGrid> brightnessGrids;  // every image reduced, when asked for
    cv::Mat mask;                        // IntakeOptions::mask: key points lie inside it, and the
                                         // estimation of pairs looks there alone
    // Frames too large to work on at frame 0's working scale, worked on from a copy reduced to
    // the size fullSizes gives (see workedFrameSize).
    struct ReducedImage {
        int index;
        cv::Size decoded;  // the size the file gave
    };
    std::vector<ReducedImage> reducedImages;  // by increasing index
    // The memory budget the images share from their reading to their writing, and per image
    // about what its reading, or its warp and writing, takes of it at once.
    std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>();
    std::vector<std::size_t> workBytes;
};

// Reads names in order of index; the stack is cut at the first image that cannot be read. With a
// mask, each frame's key points are those whose descriptors read the mask's inside alone.
LoadedStack loadStack(const std::vector<std::string>& names, const IntakeOptions& options);

}  // namespace stackalign
