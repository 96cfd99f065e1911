// SPDX-License-Identifier: Apache-2.0
// Seconds per image (or per neighbouring pair) spent in each stage of one alignment run, on one
// thread: the stages are called one after the other, in the order and with the settings the
// run uses, and the outputs are written as TIFF into OUTPUT_DIR by the run's own writer.
//   stage_times OUTPUT_DIR IMAGE0 IMAGE1 ...
#include "chaining.h"
#include "description.h"
#include "detection.h"
#include "direct_refinement.h"
#include "image_decoding.h"
#include "match_filter.h"
#include "matching.h"
#include "pair_transforms.h"
#include "scale_shift.h"
#include "tiff_writing.h"
#include "working_images.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Total seconds spent in one stage and how many images or pairs it handled.
struct StageTime {
    // Label printed in the first column of the table.
    const char* name;
    const char* unit;
    double seconds = 0.0;
    int count = 0;
};

// Runs work, adds its duration to stage, and hands back what work returned.
template <typename Work>
auto timed(StageTime& stage, Work&& work) {
    const auto start = Clock::now();
    // Held in a local so that the clock is read before the result is handed back. This also means
    // that work must return a value: a stage that only changes its inputs returns a dummy.
    auto result = work();
    stage.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++stage.count;
    return result;
}

// Data kept for one image between the loops of main. The colour working image is not among it: it
// lives only for one pass of the first loop.
struct PerImage {
    cv::Mat full;
    stackalign::KeyPointList keyPoints;
    stackalign::DescriptorMatrix descriptors;
    cv::Mat grey;        // what the run keeps of the working image
};

// Indices into the stage list built in main, so both must keep the same order and length; a new
// stage has to be inserted at the same place in each.
enum Stage {
    kLoad, kWorking, kDetect, kDescribe, kGrey, kMatch, kFilter, kEstimate, kRefine, kCompose,
    kWarp, kSave
};

// Prints one row per stage and then the per-image sums. imageCount divides without a check; main
// guarantees at least two.
void printTimes(const std::vector<StageTime>& stages, int imageCount) {
    std::printf("%-22s %10s %12s\n", "stage", "total s", "s per item");
    double perImageTotal = 0.0;
    for (const StageTime& stage : stages) {
        // A stage may never have run: refinement has a count of 0 when no pair yields a model, and
        // then shows 0 instead of dividing by zero.
        const double perItem = stage.count ? stage.seconds / stage.count : 0.0;
        std::printf("%-22s %10.3f %12.4f  (%d %s)\n", stage.name, stage.seconds, perItem, stage.count, stage.unit);
        // Divides by images even for pair stages. With 3 images and 3 s of matching, the row shows
        // 1.5 s per pair, but 1.0 s goes into the per-image total.
        perImageTotal += stage.seconds / imageCount;
    }
    const double io = (stages[kLoad].seconds + stages[kSave].seconds) / imageCount;
    std::printf("%-22s %10s %12.4f\n", "all stages, per image", "", perImageTotal);
    std::printf("%-22s %10s %12.4f\n", "decode+encode, per img", "", io);
    std::printf("%-22s %10s %12.4f\n", "the rest, per image", "", perImageTotal - io);
}

}  // namespace

int main(int argc, char** argv) {
    // Program name, output directory and two images make 4, so there is at least one pair to
    // match.
    if (argc < 4) {
        std::fprintf(stderr, "usage: stage_times OUTPUT_DIR IMAGE0 IMAGE1 ...\n");
        return 2;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(1);  // the library's own workers would otherwise share out some stages
    const std::string outputDir = argv[1];
    const std::vector<std::string> names(argv + 2, argv + argc);
    const int n = static_cast<int>(names.size());
    // Listed in the order of Stage, whose values index this vector.
    std::vector<StageTime> stages = {
        {"decode (loadImage)", "images"},  {"working image", "images"}, {"detection", "images"},
        {"description", "images"},         {"grey working image", "images"},
        {"matching", "pairs"},             {"filtering", "pairs"},      {"estimation", "pairs"},
        {"refinement", "pairs"},           {"chaining", "pairs"},
        {"warp", "images"},                {"encode (tif)", "images"}};

    std::vector<PerImage> images(n);
    float workingScale = 1.0f;
    cv::Size workingSize;
    for (int i = 0; i < n; ++i) {
        images[i].full = timed(stages[kLoad], [&] { return stackalign::loadImage(names[i]); });
        // Checked before image 0 is used to set the scale; a failed read ends the run without
        // printing any times.
        if (images[i].full.empty()) {
            std::fprintf(stderr, "stage_times: cannot read %s\n", names[i].c_str());
            return 1;
        }
        // Image 0 alone sets the scale, and every later image is reduced by the same factor, so
        // that key points of neighbours are in comparable pixels.
        if (i == 0) workingScale = stackalign::workingScaleFor(images[0].full.size());
        const cv::Mat working =
            timed(stages[kWorking], [&] { return stackalign::makeWorkingImage(images[i].full, workingScale); });
        if (i == 0) workingSize = working.size();
        images[i].keyPoints = timed(stages[kDetect], [&] { return stackalign::detectKeyPoints(working); });
        images[i].descriptors = timed(
            stages[kDescribe], [&] { return stackalign::computeDescriptors(working, images[i].keyPoints); });
        // Made from the colour working image, which detection and description take as well; only
        // this grey copy outlives the pass, for the refinement.
        images[i].grey = timed(stages[kGrey], [&] {
            cv::Mat grey;
            cv::cvtColor(working, grey, cv::COLOR_BGR2GRAY);
            return grey;
        });
    }

    // Both limits come from image 0's working size and serve all pairs. A working width of 1500
    // gives a radius of 1500 / 300 = 5 pixels.
    const int radius = stackalign::positionRadiusFor(workingSize.width);
    const int threshold = stackalign::inlierThresholdFor(workingSize.height);
    // Entry i belongs to image i; the identity for image 0 starts the chain and keeps the indices
    // aligned.
    std::vector<stackalign::Transform> transforms{stackalign::identityTransform()};
    for (int k = 1; k < n; ++k) {
        stackalign::MatchList matches = timed(stages[kMatch], [&] {
            return stackalign::matchDescriptors(images[k - 1].descriptors, images[k].descriptors);
        });
        // Filters matches in place, so the estimation below sees the reduced list; the 0 only
        // gives timed something to return.
        timed(stages[kFilter], [&] {
            stackalign::filterMatches(matches, images[k - 1].keyPoints, images[k].keyPoints, radius);
            return 0;
        });
        // Reset for each pair and set through the pointer below; without a model the refinement is
        // skipped, yet the pair still enters the chain.
        bool modelFound = false;
        cv::Mat pair = timed(stages[kEstimate], [&] {
            return stackalign::estimateScaleShift(matches, images[k - 1].keyPoints, images[k].keyPoints, threshold,
                                                  &modelFound);
        });
        // The refinement reads the grey working images as they are, as the run does.
        if (modelFound) {
            const cv::Mat refined = timed(stages[kRefine], [&] {
                return stackalign::refineScaleShift(images[k - 1].grey, images[k].grey, pair);
            });
            // An empty result leaves the estimate in place.
            if (!refined.empty()) pair = refined;
        }
        // The lambda reads transforms.back() before push_back appends, so it is the transform of
        // image k - 1. Pairs must therefore be handled in increasing order.
        transforms.push_back(timed(stages[kCompose], [&] {
            return stackalign::composeTransform(stackalign::alignPixelCentres(pair, workingScale), transforms.back(),
                                                workingScale);
        }));
    }

    // Read before the loop, which empties images[0].full in its first pass.
    const cv::Size referenceSize = images[0].full.size();
    for (int i = 0; i < n; ++i) {
        cv::Mat full;
        // Takes the image out of the list, so that its pixels are not held beyond this pass.
        std::swap(full, images[i].full);
        // Image 0 is the reference and is written as decoded, so the warp stage counts n - 1
        // images.
        const cv::Mat aligned = i == 0 ? full : timed(stages[kWarp], [&] {
            return stackalign::warpToReference(full, transforms[i], referenceSize);
        });
        const bool written = timed(stages[kSave], [&] {
            const std::string name = outputDir + "/a" + std::to_string(i) + ".tif";
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // An empty return from writeTiff counts as success; a failed open skips the call.
            const bool ok = fd >= 0 && stackalign::writeTiff(fd, name, aligned).empty();
            // Closed inside the timed work, on success and failure alike, so the encode time
            // includes it.
            if (fd >= 0) ::close(fd);
            return ok;
        });
        if (!written) {
            std::fprintf(stderr, "stage_times: cannot write into %s\n", outputDir.c_str());
            return 1;
        }
    }
    std::printf("%d images of %dx%d, working size %dx%d, one thread\n", n, referenceSize.width,
                referenceSize.height, workingSize.width, workingSize.height);
    printTimes(stages, n);
    return 0;
}
