// SPDX-License-Identifier: Apache-2.0
#include "stack_alignment.h"

#include "covered_area.h"
#include "match_filter.h"
#include "parallel.h"
#include "scale_shift.h"
#include "stack_pairs.h"

namespace stackalign {

namespace {

// The area that the frames placed by confirmed pairs cover in common: a frame taken as unmoved,
// or aligned only roughly, would cut every output to where it happens to lie.
cv::Rect placedFramesArea(const PlacedStack& placed, const LoadedStack& stack) {
    std::vector<cv::Mat> transforms;
    std::vector<cv::Size> sizes;
    for (int k = 0; k < stack.imageCount; ++k) {
        if (!placed.solution.placed.at(k)) continue;
        transforms.push_back(placed.solution.transforms.at(k));
        sizes.push_back(stack.fullSizes.at(k));
    }
    return coveredArea(transforms, sizes, referenceSizeOf(placed, stack));
}

}  // namespace

bool cropApplies(const cv::Rect& area, cv::Size reference) {
    return !area.empty() && static_cast<double>(area.area()) >= kLeastCropShare * reference.area();
}

// Estimates every pair and places the frames, then writes every image, starting as soon as the
// last pair is in.
AlignedStack estimateAndWrite(const std::vector<MatchList>& matches, const std::vector<MatchList>& similar,
                              LoadedStack& stack, const std::vector<std::string>& names,
                              const AlignmentSettings& alignment, const AlignmentEvents& events) {
    StackPairSettings settings;
    settings.motion = alignment.motion;
    settings.inlierThreshold = inlierThresholdFor(stack.workingSize.height);
    settings.positionRadius = positionRadiusFor(stack.workingSize.width);
    settings.samplingSeed = alignment.samplingSeed;
    settings.threads = alignment.threads;
    const int images = stack.imageCount;
    StackPairs stackPairs(stack, matches, similar, settings);
    const int jobs = stackPairs.jobCount();
    StackWriter writer(stack, names, events.outputPlaced);
    if (alignment.validAlpha) writer.markValidPixels();
    AlignedStack aligned;
    int finished = 0;
    // Called once before any pair and once after each, one call at a time: the frames are placed
    // on exactly one call.
    const auto released = [&](int job) {
        if (job >= 0) ++finished;
        if (finished < jobs) return 0;
        aligned.placed = placeFrames(stackPairs.pairs(), stack, alignment.reference);
        writer.alignOnto(aligned.placed.reference);
        if (alignment.matchBrightness) writer.matchBrightnessTo(stack.brightnessGrids.at(aligned.placed.reference));
        if (alignment.cropToCommonArea) {
            aligned.crop = placedFramesArea(aligned.placed, stack);
            if (cropApplies(*aligned.crop, referenceSizeOf(aligned.placed, stack))) writer.cropTo(*aligned.crop);
        }
        if (events.placed) events.placed(aligned);
        return images;
    };
    parallelThen(
        jobs, images, alignment.threads,
        [&](int job) {
            if (stackPairs.run(job) && events.neighbourEstimated) events.neighbourEstimated();
        },
        released,
        [&](int k) {
            writer.write(k, aligned.placed.solution.transforms.at(k));
            if (events.written) events.written();
        });
    aligned.written = writer.finish(&aligned.writeFailures);
    if (alignment.matchBrightness) aligned.brightness = writer.brightnessCorrections();
    return aligned;
}

}  // namespace stackalign
