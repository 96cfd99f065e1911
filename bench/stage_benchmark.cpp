// Timings of the alignment stages on synthetic working images of a typical size
// (1500 x 1000, about what a large photograph becomes after the working scale).
#include "description.h"
#include "detection.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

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

}  // namespace

BENCHMARK_MAIN();
