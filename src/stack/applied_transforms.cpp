// SPDX-License-Identifier: Apache-2.0
#include "applied_transforms.h"

#include "covered_area.h"
#include "pair_transforms.h"
#include "parallel.h"

#include <cmath>

namespace stackalign {

namespace {

// How far, in pixels, a frame's side may lie from its earlier one times the factor: a preview's
// sides are the full frame's rounded.
constexpr double kSideTolerance = 1.0;

// Taken from the larger reported side, where rounding to whole pixels weighs least: 6000x4000
// reported and 1500x1000 now give 0.25.
double factorOf(cv::Size reported, cv::Size size) {
    return reported.width >= reported.height ? static_cast<double>(size.width) / reported.width
                                             : static_cast<double>(size.height) / reported.height;
}

// Both sides must agree with the one factor. From 6001x4001 to 1500x1000 the factor is about
// 0.24996 and the height is off by 0.08 px, which fits; a frame turned from portrait to landscape
// does not.
bool fits(cv::Size reported, cv::Size size, double factor) {
    return std::abs(size.width - factor * reported.width) <= kSideTolerance &&
           std::abs(size.height - factor * reported.height) <= kSideTolerance;
}

Transform resized(const Transform& transform, double factor) {
    // A clone, so that the result does not share its elements with the caller's matrix.
    if (factor == 1.0) return transform.clone();
    Transform result;
    cv::Mat(resizedPair(transform, factor)).convertTo(result, CV_32F);
    return result;
}

}  // namespace

FittedTransforms fitTransforms(const std::vector<Transform>& transforms, const std::vector<cv::Size>& reportedSizes,
                               const std::vector<cv::Size>& sizes) {
    FittedTransforms fitted;
    if (sizes.empty()) return fitted;
    // Frame 0 alone sets the factor, and each frame, frame 0 included, is then held to it.
    fitted.factor = factorOf(reportedSizes.at(0), sizes[0]);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        if (!fits(reportedSizes.at(k), sizes[k], fitted.factor)) {
            fitted.misfit = static_cast<int>(k);
            fitted.expected = {static_cast<int>(std::lround(fitted.factor * reportedSizes[k].width)),
                               static_cast<int>(std::lround(fitted.factor * reportedSizes[k].height))};
            // On a misfit no transforms are handed back, not even those of the frames that fitted;
            // misfit and expected tell which frame failed and what size it should have had.
            fitted.transforms.clear();
            return fitted;
        }
        fitted.transforms.push_back(resized(transforms.at(k), fitted.factor));
    }
    return fitted;
}

AlignedStack writeWithTransforms(LoadedStack& stack, const std::vector<std::string>& names,
                                 const std::vector<Transform>& transforms, int reference,
                                 const AlignmentSettings& alignment, const AlignmentEvents& events) {
    const int images = stack.imageCount;
    StackWriter writer(stack, names, events.outputPlaced);
    writer.alignOnto(reference);
    if (alignment.validAlpha) writer.markValidPixels();
    if (alignment.matchBrightness) writer.matchBrightnessTo(stack.brightnessGrids.at(reference));
    AlignedStack aligned;
    aligned.placed.reference = reference;
    StackSolution& solution = aligned.placed.solution;
    // The list of transforms must hold at least one per image; entries beyond that are ignored.
    solution.transforms.assign(transforms.begin(), transforms.begin() + images);
    // No pairs are estimated here, so the fields that would describe how pairs placed each frame
    // get neutral values, one per image.
    solution.placed.assign(images, false);
    solution.anchor.assign(images, 0);
    solution.frameResidual.assign(images, 0.0);
    if (alignment.cropToCommonArea) {
        // Reads aligned.placed, so the reference and the transforms must be filled in before this.
        const cv::Size size = referenceSizeOf(aligned.placed, stack);
        aligned.crop = coveredArea(solution.transforms, stack.fullSizes, size);
        if (cropApplies(*aligned.crop, size)) writer.cropTo(*aligned.crop);
    }
    // Called before the first output is written: the placement and the crop are known by then, the
    // written files and the brightness corrections are not.
    if (events.placed) events.placed(aligned);
    parallelFor(images, alignment.threads, [&](int k) {
        writer.write(k, solution.transforms.at(k));
        // Runs inside the parallel loop, so the callback must cope with calls from several threads
        // at once.
        if (events.written) events.written();
    });
    aligned.written = writer.finish(&aligned.writeFailures);
    if (alignment.matchBrightness) aligned.brightness = writer.brightnessCorrections();
    return aligned;
}

}  // namespace stackalign
