// SPDX-License-Identifier: Apache-2.0
#include "stack_intake.h"

#include "description.h"
#include "detail.h"
#include "detection.h"
#include "image_decoding.h"
#include "image_reading.h"
#include "parallel.h"
#include "working_images.h"

#include <opencv2/imgproc.hpp>

#include <future>

namespace stackalign {

namespace {

// Image 0 is decoded first; the others need its working scale only after their own decoding.
InputImage decode(const std::string& name, int index, SampleDepth depth, std::promise<float>& scale) {
    if (index != 0) return readInputImage(name, depth);
    InputImage input;
    try {
        input = readInputImage(name, depth);
    } catch (...) {
        scale.set_value(0.0f);
        throw;
    }
    scale.set_value(input.image.empty() ? 0.0f : workingScaleFor(input.image.size()));
    return input;
}

// The working image in grey: what the detector and the descriptor make of a colour one first
// (the same conversion; made once here, it gives them the same key points and descriptors), and
// what the estimation needs of it later.
cv::Mat greyWorkingImage(const cv::Mat& working) {
    cv::Mat grey;
    cv::cvtColor(working, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// The grey working image that the detector and the descriptor take, in 8 bits, and the one kept
// for the estimation. They are one for an 8-bit frame; a 16-bit frame's estimation reads its own
// at 16 bits, so that the levels between 8-bit ones count (in a scene of low contrast they make
// the fit several times closer).
struct GreyWorkingImages {
    cv::Mat detected;
    cv::Mat estimated;
};

GreyWorkingImages greyWorkingImages(const cv::Mat& full, float workingScale) {
    const cv::Mat grey = greyWorkingImage(makeWorkingImage(full, workingScale));
    return {eightBitSamples(grey), grey};
}

}  // namespace

LoadedStack loadStack(const std::vector<std::string>& names, const IntakeOptions& options) {
    const int count = static_cast<int>(names.size());
    LoadedStack stack;
    stack.depth = options.depth;
    resizeStackFiles(stack, count);
    stack.carriesCameraMetadata = options.cameraMetadata;
    stack.mask = options.mask;
    stack.greyWorkingImages.resize(count);
    stack.keyPoints.resize(count);
    stack.descriptors.resize(count);
    if (options.measureDetail) stack.detail.resize(count);
    if (options.brightnessGrids) stack.brightnessGrids.resize(count);
    std::vector<char> readable(count, 0);
    std::promise<float> scalePromise;
    const std::shared_future<float> scale = scalePromise.get_future().share();
    MemoryBudget budget;
    budget.limit = options.memoryBudget;

    parallelFor(count, options.threads, [&](int i) {
        InputImage input = decode(names[i], i, options.depth, scalePromise);
        const cv::Mat full = input.image;
        const float workingScale = scale.get();
        if (!full.empty() && workingScale > 0.0f) {
            GreyWorkingImages working;
            if (options.detect) {
                working = greyWorkingImages(full, workingScale);
                const cv::Mat inside = options.mask.empty()
                                           ? cv::Mat()
                                           : describedWithin(makeWorkingMask(options.mask, working.detected.size()));
                stack.keyPoints[i] = detectKeyPoints(working.detected, {}, inside);
                stack.descriptors[i] = computeDescriptors(working.detected, stack.keyPoints[i]);
            }
            const cv::Mat& grey = working.estimated;
            if (options.measureDetail && options.detect) stack.detail[i] = detailEnergy(working.detected);
            if (options.brightnessGrids) stack.brightnessGrids[i] = reduceForBrightness(full);
            const bool kept = keepStackImage(stack, i, names[i], std::move(input), options.mustKeep.at(i), budget);
            if (options.detect) {
                if (kept)
                    stack.greyWorkingImages.keep(i, grey);
                else
                    stack.greyWorkingImages.spill(i, grey);
            }
            if (i == 0) stack.workingSize = grey.size();
            readable[i] = 1;
        }
        if (options.imageDone) options.imageDone();
    });

    stack.workingScale = scale.get();
    while (stack.imageCount < count && readable[stack.imageCount]) ++stack.imageCount;
    for (int i = 0; i < stack.imageCount; ++i)
        if (!stack.sources[i].messages.empty()) stack.damagedImages.push_back(i);
    resizeStackFiles(stack, stack.imageCount);
    stack.greyWorkingImages.resize(stack.imageCount);
    stack.keyPoints.resize(stack.imageCount);
    stack.descriptors.resize(stack.imageCount);
    if (options.measureDetail) stack.detail.resize(stack.imageCount);
    if (options.brightnessGrids) stack.brightnessGrids.resize(stack.imageCount);
    return stack;
}

}  // namespace stackalign
