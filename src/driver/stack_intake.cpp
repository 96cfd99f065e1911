// SPDX-License-Identifier: Apache-2.0
#include "stack_intake.h"

#include "colour_profile.h"
#include "console.h"
#include "description.h"
#include "detection.h"
#include "image_checks.h"
#include "image_loading.h"
#include "parallel.h"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <future>

namespace stackalign {

namespace {

// Takes bytes out of the budget when they fit.
bool reserve(std::atomic<std::size_t>& used, std::size_t bytes, std::size_t budget) {
    // Workers compete for the budget without a lock. When another one changes the total first, the
    // exchange fails and loads the new total into current, so the fit is tested again. With a
    // budget of 100 and 70 used, two requests for 20 end with one at 90 and the other refused,
    // since 110 exceeds 100.
    std::size_t current = used.load();
    do {
        if (current + bytes > budget) return false;
    } while (!used.compare_exchange_weak(current, current + bytes));
    return true;
}

// Image 0 is decoded first; the others need its working scale only after their own decoding.
InputImage decode(const std::string& name, int index, std::promise<float>& scale) {
    if (index != 0) return readInputImage(name);
    InputImage input;
    try {
        input = readInputImage(name);
    } catch (...) {
        // Other workers may already be waiting for the scale. Setting 0 before rethrowing releases
        // them, and they then skip their images.
        scale.set_value(0.0f);
        throw;
    }
    scale.set_value(input.image.empty() ? 0.0f : workingScaleFor(input.image.size()));
    return input;
}

// A profile as one row of bytes, to be kept or spilled like an image.
cv::Mat asBytes(const std::string& profile) {
    if (profile.empty()) return {};
    // The Mat built on the string only points at its characters, so the clone is what lets the
    // bytes outlive a temporary profile.
    return cv::Mat(1, static_cast<int>(profile.size()), CV_8U, const_cast<char*>(profile.data())).clone();
}

// What the estimation needs of a working image after description: its intensities, in grey.
cv::Mat refinementSource(const cv::Mat& working) {
    cv::Mat grey;
    cv::cvtColor(working, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

}  // namespace

LoadedStack loadStack(const std::vector<std::string>& names, const IntakeOptions& options) {
    const int count = static_cast<int>(names.size());
    LoadedStack stack;
    // Everything is sized before the workers start, so each one writes only the elements of its
    // own index.
    stack.fullImages.resize(count);
    stack.greyWorkingImages.resize(count);
    stack.keyPoints.resize(count);
    stack.descriptors.resize(count);
    stack.colourProfiles.resize(count);
    stack.fullSizes.resize(count);
    // Chars rather than bools: a vector of bool packs its elements into shared bytes, which
    // workers could not set independently.
    std::vector<char> readable(count, 0);
    stack.sources.resize(count);
    std::promise<float> scalePromise;
    const std::shared_future<float> scale = scalePromise.get_future().share();
    std::atomic<std::size_t> keptBytes{0};

    startProgress("reading and detecting", count);
    parallelFor(count, options.threads, [&](int i) {
        InputImage input = decode(names[i], i, scalePromise);
        const cv::Mat full = input.image;
        // The pixels live on through full alone. Left in input, they would be stored in sources
        // and stay in memory even for an image outside the budget.
        input.image.release();
        // Blocks until image 0 has been decoded, so index 0 must get a worker even while others
        // wait here.
        const float workingScale = scale.get();
        if (!full.empty() && workingScale > 0.0f) {
            const cv::Mat working = makeWorkingImage(full, workingScale);
            stack.keyPoints[i] = detectKeyPoints(working);
            stack.descriptors[i] = computeDescriptors(working, stack.keyPoints[i]);
            const cv::Mat profile = input.unsoundProfileBytes ? cv::Mat() : asBytes(readColourProfile(names[i]));
            // An image that must be kept skips reserve and uses up none of the budget. For the
            // others, a 4000 by 3000 image with three 8-bit channels asks for 36,000,000 bytes
            // plus its profile.
            const bool keep = options.mustKeep.at(i) ||
                              reserve(keptBytes, full.total() * full.elemSize() + profile.total(), options.memoryBudget);
            if (keep) {
                stack.fullImages[i] = full;
                stack.greyWorkingImages.keep(i, refinementSource(working));
                stack.colourProfiles.keep(i, profile);
            } else {
                // The entry in fullImages stays empty, which marks the image as one to be read
                // again.
                stack.greyWorkingImages.spill(i, refinementSource(working));
                stack.colourProfiles.spill(i, profile);
            }
            if (i == 0) {
                stack.workingSize = working.size();
                stack.referenceSize = full.size();
            }
            stack.fullSizes[i] = full.size();
            readable[i] = 1;
            stack.sources[i] = std::move(input);
        }
        advanceProgress();
    });

    // 0 when image 0 could not be read; no image is then marked readable and the stack comes back
    // empty.
    stack.workingScale = scale.get();
    while (stack.imageCount < count && readable[stack.imageCount]) ++stack.imageCount;
    for (int i = 0; i < stack.imageCount; ++i)
        if (!stack.sources[i].messages.empty()) stack.damagedImages.push_back(i);
    // Drops whatever was loaded after the first failure: with images 0, 1 and 3 readable and 2
    // not, imageCount is 2 and image 3 goes too.
    stack.fullImages.resize(stack.imageCount);
    stack.sources.resize(stack.imageCount);
    stack.greyWorkingImages.resize(stack.imageCount);
    stack.keyPoints.resize(stack.imageCount);
    stack.descriptors.resize(stack.imageCount);
    stack.colourProfiles.resize(stack.imageCount);
    stack.fullSizes.resize(stack.imageCount);
    return stack;
}

std::string colourProfileOf(const LoadedStack& stack, int k) {
    const cv::Mat bytes = stack.colourProfiles.get(k);
    // The length is passed explicitly because a profile may contain zero bytes.
    return bytes.empty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.data), bytes.total());
}

}  // namespace stackalign
