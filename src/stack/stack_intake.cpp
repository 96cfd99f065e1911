// SPDX-License-Identifier: Apache-2.0
#include "stack_intake.h"

#include "description.h"
#include "detail.h"
#include "detection.h"
#include "image_decoding.h"
#include "image_reading.h"
#include "memory_costs.h"
#include "parallel.h"
#include "working_images.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <future>
#include <mutex>

namespace stackalign {

namespace {

// What the other frames need of frame 0: the size its header declares, for what their reading
// will take (given once frame 0's reading has its memory, so that frame 0 never waits for memory
// behind a frame that waits for it), and the size it was decoded at, for their working scale
// (empty sizes when it could not be read).
class FirstFrame {
public:
    void declare(cv::Size size) { std::call_once(declaredOnce_, [&] { declared_.set_value(size); }); }
    void settle(cv::Size decoded) {
        declare({});
        decoded_.set_value(decoded);
    }
    cv::Size declared() const { return declaredSize_.get(); }
    cv::Size decoded() const { return decodedSize_.get(); }

private:
    std::once_flag declaredOnce_;
    std::promise<cv::Size> declared_;
    std::promise<cv::Size> decoded_;
    std::shared_future<cv::Size> declaredSize_ = declared_.get_future().share();
    std::shared_future<cv::Size> decodedSize_ = decoded_.get_future().share();
};

// Image 0 is decoded first; the others need its size only after their own decoding.
InputImage decode(const std::string& name, int index, SampleDepth depth, FirstFrame& first,
                  const BeforeDecoding& beforeDecoding) {
    if (index != 0) return readInputImage(name, depth, beforeDecoding);
    InputImage input;
    try {
        input = readInputImage(name, depth, beforeDecoding);
    } catch (...) {
        first.settle({});
        throw;
    }
    first.settle(input.image.size());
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
    stack.workBytes.resize(count);
    stack.budget->limit = options.memoryBudget;
    std::vector<char> readable(count, 0);
    std::vector<cv::Size> decodedSizes(count);
    FirstFrame first;

    parallelFor(count, options.threads, [&](int i) {
        // The reading waits for its memory once the header says what it takes; a frame is kept
        // only with room left for every thread's work on frames like it.
        MemoryBudget::Work work;
        const BeforeDecoding admit = [&](const DecodingCost& cost) {
            const cv::Size declared = i == 0 ? declaredSize(cost) : first.declared();
            const std::size_t reading = readingBytes(cost, declared, options.depth);
            stack.workBytes[i] = std::max(reading, writingBytes(cost, declared, options.depth));
            work = stack.budget->admit(reading);
            if (i == 0) first.declare(declared);
        };
        InputImage input = decode(names[i], i, options.depth, first, admit);
        const cv::Size firstSize = first.decoded();
        if (!input.image.empty() && !firstSize.empty()) {
            const float workingScale = workingScaleFor(firstSize);
            decodedSizes[i] = input.image.size();
            input.image = reducedTo(input.image, workedFrameSize(input.image.size(), workingScale));
            const cv::Mat full = input.image;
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
            const std::size_t room = static_cast<std::size_t>(options.threads) * stack.workBytes[i];
            const bool kept = keepStackImage(stack, i, names[i], std::move(input), options.mustKeep.at(i),
                                             *stack.budget, room, grey.total() * grey.elemSize());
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

    const cv::Size firstSize = first.decoded();
    stack.workingScale = firstSize.empty() ? 0.0f : workingScaleFor(firstSize);
    while (stack.imageCount < count && readable[stack.imageCount]) ++stack.imageCount;
    for (int i = 0; i < stack.imageCount; ++i) {
        if (!stack.sources[i].messages.empty()) stack.damagedImages.push_back(i);
        if (stack.fullSizes[i] != decodedSizes[i]) stack.reducedImages.push_back({i, decodedSizes[i]});
    }
    resizeStackFiles(stack, stack.imageCount);
    stack.greyWorkingImages.resize(stack.imageCount);
    stack.keyPoints.resize(stack.imageCount);
    stack.descriptors.resize(stack.imageCount);
    if (options.measureDetail) stack.detail.resize(stack.imageCount);
    if (options.brightnessGrids) stack.brightnessGrids.resize(stack.imageCount);
    stack.workBytes.resize(stack.imageCount);
    return stack;
}

}  // namespace stackalign
