// SPDX-License-Identifier: Apache-2.0
// Timings of the alignment stages on synthetic working images of a typical size
// (1500 x 1000, about what a large photograph becomes after the working scale), on a pair of
// neighbouring frames of a generated focus stack, and of the warp of a 6000 x 4000 image (and
// of its output warped and written, with and without an alpha channel, and with a fourth
// channel warped and written instead); and the matcher against OpenCV's FLANN LSH matcher, in
// time and in true matches kept.
#include "chaining.h"
#include "coarse_motion.h"
#include "covered_area.h"
#include "description.h"
#include "detection.h"
#include "direct_refinement.h"
#include "focus_stack_generator.h"
#include "match_filter.h"
#include "matching.h"
#include "pair_agreement.h"
#include "pair_transforms.h"
#include "repeating_pattern.h"
#include "scale_shift.h"
#include "tiff_writing.h"
#include "working_images.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <string>

namespace {

const cv::Size kWorkingSize(1500, 1000);

// Smooth random colour texture with enough contrast for the detector to reach its target.
cv::Mat texturedWorkingImage() {
    cv::Mat noise(kWorkingSize, CV_8UC3);
    cv::RNG rng(12345);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::GaussianBlur(noise, image, cv::Size(), 1.5);
    cv::normalize(image, image, 0, 255, cv::NORM_MINMAX);
    return image;
}

const cv::Mat& workingImage() {
    static const cv::Mat image = texturedWorkingImage();
    return image;
}

const stackalign::KeyPointList& detectedKeyPoints() {
    static const stackalign::KeyPointList keyPoints = stackalign::detectKeyPoints(workingImage());
    return keyPoints;
}

// --- Features ---

void BM_DetectKeyPoints(benchmark::State& state) {
    const cv::Mat& image = workingImage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(stackalign::detectKeyPoints(image));
    }
    state.counters["keyPoints"] = static_cast<double>(detectedKeyPoints().size());
}
BENCHMARK(BM_DetectKeyPoints)->Unit(benchmark::kMillisecond);

void BM_ComputeDescriptors(benchmark::State& state) {
    const cv::Mat& image = workingImage();
    const stackalign::KeyPointList& keyPoints = detectedKeyPoints();
    for (auto _ : state) {
        benchmark::DoNotOptimize(stackalign::computeDescriptors(image, keyPoints));
    }
    state.counters["keyPoints"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_ComputeDescriptors)->Unit(benchmark::kMillisecond);

// --- Pair stages, on two neighbouring frames of a generated focus stack at working size ---

struct DescribedFrame {
    stackalign::KeyPointList keyPoints;
    stackalign::DescriptorMatrix descriptors;
};

DescribedFrame describedFocusFrame(int k) {
    synth::FocusStackSettings settings;
    settings.width = kWorkingSize.width;
    settings.height = kWorkingSize.height;
    settings.frames = 2;
    const cv::Mat frame = synth::renderFocusFrame(settings, k);
    DescribedFrame described;
    described.keyPoints = stackalign::detectKeyPoints(frame);
    described.descriptors = stackalign::computeDescriptors(frame, described.keyPoints);
    return described;
}

const DescribedFrame& earlierFrame() {
    static const DescribedFrame frame = describedFocusFrame(0);
    return frame;
}

const DescribedFrame& laterFrame() {
    static const DescribedFrame frame = describedFocusFrame(1);
    return frame;
}

const stackalign::MatchList& pairMatches() {
    static const stackalign::MatchList matches =
        stackalign::matchDescriptors(earlierFrame().descriptors, laterFrame().descriptors);
    return matches;
}

const stackalign::MatchList& filteredPairMatches() {
    static const stackalign::MatchList matches = [] {
        stackalign::MatchList kept = pairMatches();
        stackalign::filterMatches(kept, earlierFrame().keyPoints, laterFrame().keyPoints,
                                  stackalign::positionRadiusFor(kWorkingSize.width));
        return kept;
    }();
    return matches;
}

void BM_MatchDescriptors(benchmark::State& state) {
    const stackalign::DescriptorMatrix& query = earlierFrame().descriptors;
    const stackalign::DescriptorMatrix& train = laterFrame().descriptors;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stackalign::matchDescriptors(query, train));
    }
    state.counters["query"] = query.rows;
    state.counters["train"] = train.rows;
}
BENCHMARK(BM_MatchDescriptors)->Unit(benchmark::kMillisecond);

// The matcher the tool used before its own LSH search: OpenCV's FLANN matcher over an LSH
// index of the same shape (20 tables, 10-bit keys, multi-probe level 2), with a fixed seed.
stackalign::MatchList flannMatchDescriptors(const stackalign::DescriptorMatrix& query,
                                            const stackalign::DescriptorMatrix& train) {
    stackalign::MatchList matches;
    if (query.rows == 0 || train.rows == 0) return matches;
    cv::FlannBasedMatcher matcher(cv::makePtr<cv::flann::LshIndexParams>(20, 10, 2),
                                  cv::makePtr<cv::flann::SearchParams>(32, 0.0f, true));
    matcher.add(std::vector<cv::Mat>{train});
    cv::theRNG() = cv::RNG(0x1f2e3d4c);
    matcher.train();
    matcher.match(query, matches, std::vector<cv::Mat>{});
    std::erase_if(matches, [](const cv::DMatch& m) { return m.queryIdx < 0 || m.trainIdx < 0; });
    return matches;
}

void BM_MatchDescriptorsFlann(benchmark::State& state) {
    const stackalign::DescriptorMatrix& query = earlierFrame().descriptors;
    const stackalign::DescriptorMatrix& train = laterFrame().descriptors;
    for (auto _ : state) {
        benchmark::DoNotOptimize(flannMatchDescriptors(query, train));
    }
    state.counters["query"] = query.rows;
    state.counters["train"] = train.rows;
}
BENCHMARK(BM_MatchDescriptorsFlann)->Unit(benchmark::kMillisecond);

// True matches among the filtered ones, over the neighbouring pairs of generated stacks: a
// match is true when the later key point, carried into the earlier frame by the known
// transforms, lies within the tolerance of the earlier key point.
struct TruthPair {
    DescribedFrame earlier, later;
    synth::FrameTruth earlierTruth, laterTruth;
};

constexpr unsigned kTruthStackCount = 4;
constexpr int kTruthStackFrames = 4;
constexpr std::array<double, 3> kTruthTolerances = {1.0, 1.5, 2.0};

const std::vector<TruthPair>& truthPairs() {
    static const std::vector<TruthPair> pairs = [] {
        std::vector<TruthPair> made;
        for (unsigned seed = 1; seed <= kTruthStackCount; ++seed) {
            synth::FocusStackSettings settings;
            settings.width = kWorkingSize.width;
            settings.height = kWorkingSize.height;
            settings.frames = kTruthStackFrames;
            settings.seed = seed;
            const synth::FocusStack stack = synth::generateFocusStack(settings);
            std::vector<DescribedFrame> frames;
            for (const cv::Mat& frame : stack.frames) {
                DescribedFrame described;
                described.keyPoints = stackalign::detectKeyPoints(frame);
                described.descriptors = stackalign::computeDescriptors(frame, described.keyPoints);
                frames.push_back(std::move(described));
            }
            for (int k = 1; k < kTruthStackFrames; ++k) {
                made.push_back({frames[k - 1], frames[k], stack.truths[k - 1], stack.truths[k]});
            }
        }
        return made;
    }();
    return pairs;
}

double truthError(const TruthPair& pair, const cv::DMatch& match) {
    const cv::Point2f a = pair.earlier.keyPoints.at(match.queryIdx).pt;
    const cv::Point2f b = pair.later.keyPoints.at(match.trainIdx).pt;
    const synth::FrameTruth& e = pair.earlierTruth;
    const synth::FrameTruth& l = pair.laterTruth;
    const double x = (l.scale * b.x + l.shiftX - e.shiftX) / e.scale;
    const double y = (l.scale * b.y + l.shiftY - e.shiftY) / e.scale;
    return std::hypot(x - a.x, y - a.y);
}

// Counters only: argument 0 is the FLANN matcher, 1 the tool's own.
void BM_TrueFilteredMatches(benchmark::State& state) {
    const bool flann = state.range(0) == 0;
    std::array<double, kTruthTolerances.size()> trueMatches{};
    double kept = 0;
    for (auto _ : state) {
        trueMatches.fill(0);
        kept = 0;
        for (const TruthPair& pair : truthPairs()) {
            stackalign::MatchList matches =
                flann ? flannMatchDescriptors(pair.earlier.descriptors, pair.later.descriptors)
                      : stackalign::matchDescriptors(pair.earlier.descriptors, pair.later.descriptors);
            stackalign::filterMatches(matches, pair.earlier.keyPoints, pair.later.keyPoints,
                                      stackalign::positionRadiusFor(kWorkingSize.width));
            kept += static_cast<double>(matches.size());
            for (const cv::DMatch& match : matches) {
                const double error = truthError(pair, match);
                for (std::size_t t = 0; t < kTruthTolerances.size(); ++t) trueMatches[t] += error <= kTruthTolerances[t];
            }
        }
    }
    state.counters["pairs"] = static_cast<double>(truthPairs().size());
    state.counters["kept"] = kept;
    state.counters["true1px"] = trueMatches[0];
    state.counters["true1.5px"] = trueMatches[1];
    state.counters["true2px"] = trueMatches[2];
}
BENCHMARK(BM_TrueFilteredMatches)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each iteration filters a fresh copy of the pair's matches (the copy is a few kilobytes).
void BM_FilterMatches(benchmark::State& state) {
    const int radius = stackalign::positionRadiusFor(kWorkingSize.width);
    for (auto _ : state) {
        stackalign::MatchList matches = pairMatches();
        stackalign::filterMatches(matches, earlierFrame().keyPoints, laterFrame().keyPoints, radius);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["matches"] = static_cast<double>(pairMatches().size());
    state.counters["kept"] = static_cast<double>(filteredPairMatches().size());
}
BENCHMARK(BM_FilterMatches)->Unit(benchmark::kMicrosecond);

void BM_EstimateScaleShift(benchmark::State& state) {
    const int threshold = stackalign::inlierThresholdFor(kWorkingSize.height);
    bool modelFound = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stackalign::estimateScaleShift(filteredPairMatches(), earlierFrame().keyPoints,
                                                                laterFrame().keyPoints, threshold, &modelFound));
    }
    state.counters["matches"] = static_cast<double>(filteredPairMatches().size());
    state.counters["modelFound"] = modelFound ? 1 : 0;
}
BENCHMARK(BM_EstimateScaleShift)->Unit(benchmark::kMicrosecond);

// --- Checks of a pair's model on the images, on the same two frames in grey ---

cv::Mat greyFocusFrame(int k) {
    synth::FocusStackSettings settings;
    settings.width = kWorkingSize.width;
    settings.height = kWorkingSize.height;
    settings.frames = 2;
    settings.grey = true;
    return synth::renderFocusFrame(settings, k);
}

const cv::Mat& greyFrame(int k) {
    static const cv::Mat frames[2] = {greyFocusFrame(0), greyFocusFrame(1)};
    return frames[k];
}

const stackalign::AgreementImage& bands(int k) {
    static const double factor = stackalign::agreementFactorFor(kWorkingSize);
    static const stackalign::AgreementImage images[2] = {stackalign::agreementImage(greyFrame(0), factor),
                                                         stackalign::agreementImage(greyFrame(1), factor)};
    return images[k];
}

void BM_AgreementImage(benchmark::State& state) {
    const double factor = stackalign::agreementFactorFor(kWorkingSize);
    for (auto _ : state) benchmark::DoNotOptimize(stackalign::agreementImage(greyFrame(0), factor));
}
BENCHMARK(BM_AgreementImage)->Unit(benchmark::kMillisecond);

void BM_IsConvincing(benchmark::State& state) {
    const cv::Mat pair = stackalign::estimateScaleShift(filteredPairMatches(), earlierFrame().keyPoints,
                                                        laterFrame().keyPoints, 1, nullptr, 1u);
    bool convincing = false;
    for (auto _ : state) benchmark::DoNotOptimize(convincing = stackalign::isConvincing(bands(0), bands(1), pair));
    state.counters["convincing"] = convincing ? 1 : 0;
}
BENCHMARK(BM_IsConvincing)->Unit(benchmark::kMillisecond);

// What every confirmed pair adds to its check: whether the earlier frame's pattern repeats (a
// frame without a repeating pattern, passed over after one transform).
void BM_RepeatLattice(benchmark::State& state) {
    std::size_t repeats = 0;
    for (auto _ : state) benchmark::DoNotOptimize(repeats = stackalign::repeatLatticeOf(bands(0)).basis.size());
    state.counters["repeats"] = static_cast<double>(repeats);
}
BENCHMARK(BM_RepeatLattice)->Unit(benchmark::kMillisecond);

void BM_MatchConsensus(benchmark::State& state) {
    const stackalign::MatchList similar = stackalign::similarMatches(pairMatches());
    for (auto _ : state)
        benchmark::DoNotOptimize(stackalign::matchConsensus(similar, earlierFrame().keyPoints, laterFrame().keyPoints));
    state.counters["matches"] = static_cast<double>(similar.size());
}
BENCHMARK(BM_MatchConsensus)->Unit(benchmark::kMillisecond);

// The refinement on the intensities from the key points' estimate, as every pair runs it.
void BM_RefineScaleShift(benchmark::State& state) {
    const cv::Mat pair = stackalign::estimateScaleShift(filteredPairMatches(), earlierFrame().keyPoints,
                                                        laterFrame().keyPoints, 1, nullptr, 1u);
    for (auto _ : state) benchmark::DoNotOptimize(stackalign::refineScaleShift(greyFrame(0), greyFrame(1), pair));
}
BENCHMARK(BM_RefineScaleShift)->Unit(benchmark::kMillisecond);

// The same on the first two frames of a photographed stack (pcb-steps), where frames focused at
// different depths make the refinement work harder than on generated ones, from a start half a
// pixel off its answer as the key points' estimate typically is; skipped without the stack.
struct PhotographedPair {
    cv::Mat earlier, later, start;
};

PhotographedPair photographedPair() {
    const int asStored = cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION;  // not turned by a tag
    const std::string folder = std::string(STACKALIGN_REAL_STACKS) + "/pcb-steps/";
    const cv::Mat first = cv::imread(folder + "f000.jpg", asStored), second = cv::imread(folder + "f001.jpg", asStored);
    if (first.empty() || second.empty()) return {};
    PhotographedPair pair{first, second, {}};
    const cv::Mat answer = stackalign::refineScaleShift(pair.earlier, pair.later, stackalign::pairTransform(1, 0, 0),
                                                        stackalign::kWideReach);
    if (answer.empty()) return {};
    pair.start = stackalign::pairTransform(answer.at<float>(0, 0) + 2e-4, answer.at<float>(0, 2) + 0.5,
                                           answer.at<float>(1, 2) - 0.5);
    return pair;
}

void BM_RefineScaleShiftPhotographed(benchmark::State& state) {
    static const PhotographedPair pair = photographedPair();
    if (pair.start.empty()) {
        state.SkipWithError("no photographed stack beside the checkout");
        return;
    }
    cv::Mat refined;
    for (auto _ : state) benchmark::DoNotOptimize(refined = stackalign::refineScaleShift(pair.earlier, pair.later, pair.start));
    state.counters["refined"] = refined.empty() ? 0 : 1;
    state.counters["pixels"] = static_cast<double>(pair.later.total());
}
BENCHMARK(BM_RefineScaleShiftPhotographed)->Unit(benchmark::kMillisecond);

// --- Per-image stages on a full-size image ---

const cv::Size kFullSize(6000, 4000);

const cv::Mat& fullImage() {
    static const cv::Mat image = [] {
        cv::Mat full;
        cv::resize(workingImage(), full, kFullSize, 0, 0, cv::INTER_LINEAR);
        return full;
    }();
    return image;
}

void BM_WarpToReference(benchmark::State& state) {
    // A typical neighbour: a few per mille larger and shifted by a few pixels.
    const stackalign::Transform transform = (cv::Mat_<float>(2, 3) << 1.004f, 0.0f, -9.5f, 0.0f, 1.004f, 6.25f);
    const cv::Mat& image = fullImage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(stackalign::warpToReference(image, transform, kFullSize));
    }
}
BENCHMARK(BM_WarpToReference)->Unit(benchmark::kMillisecond);

// One output of a frame, warped as a typical neighbour and written as TIFF into memory: as the
// run writes it (0), with its alpha channel made from the frame's footprint (1), and, for
// comparison, with a fourth channel warped and written as the colours are (2); at 8 or 16 bits.
enum class OutputForm { Plain, Alpha, FourChannels };

void BM_WarpAndWriteOutput(benchmark::State& state) {
    const auto form = static_cast<OutputForm>(state.range(0));
    const bool sixteenBit = state.range(1) == 16;
    const stackalign::Transform transform = (cv::Mat_<float>(2, 3) << 1.004f, 0.0f, -9.5f, 0.0f, 1.004f, 6.25f);
    cv::Mat image = fullImage();
    if (sixteenBit) image.convertTo(image, CV_16U, 257.0);
    if (form == OutputForm::FourChannels) cv::cvtColor(image, image, cv::COLOR_BGR2BGRA);
    const int fd = ::memfd_create("output", MFD_CLOEXEC);
    cv::Mat aligned;
    for (auto _ : state) {
        if (::ftruncate(fd, 0) != 0) state.SkipWithError("cannot empty the output");
        stackalign::warpToReference(image, transform, kFullSize, aligned);
        std::string error;
        if (form == OutputForm::Alpha) {
            const stackalign::OpaqueColumns opaque = stackalign::columnsFromInput(transform, image.size(), kFullSize);
            error = stackalign::writeTiffWithAlpha(fd, "output", aligned, opaque);
        } else {
            error = stackalign::writeTiff(fd, "output", aligned);
        }
        if (!error.empty()) state.SkipWithError(error.c_str());
    }
    ::close(fd);
}
BENCHMARK(BM_WarpAndWriteOutput)
    ->ArgsProduct({{0, 1, 2}, {8, 16}})
    ->ArgNames({"form", "bits"})
    ->Unit(benchmark::kMillisecond);

void BM_MakeWorkingImage(benchmark::State& state) {
    const cv::Mat& image = fullImage();
    const float scale = stackalign::workingScaleFor(image.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(stackalign::makeWorkingImage(image, scale));
    }
}
BENCHMARK(BM_MakeWorkingImage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
