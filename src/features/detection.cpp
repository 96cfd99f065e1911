// SPDX-License-Identifier: Apache-2.0
// ORB key points of one working image, found by a detector created for this call alone.
#include "detection.h"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <numeric>

namespace stackalign {

namespace {
constexpr float kPyramidScaleFactor = 1.2f;
constexpr int kPyramidLevels = 8;
constexpr int kEdgeThresholdUnit = 48;
constexpr int kFirstPyramidLevel = 0;
constexpr int kPointsPerOrientedTest = 2;  // WTA_K; unused, no ORB descriptors are computed
constexpr int kOrientationPatchSize = 48;
// The detector keeps every point that ties with the weakest one it wants, and on a periodic
// texture thousands tie, which makes matching grow with their square. The strongest `count`
// are kept, a tie going to the point the detector gave first, in the detector's order.
void keepStrongest(KeyPointList& keyPoints, int count) {
    if (static_cast<int>(keyPoints.size()) <= count) return;
    std::vector<int> order(keyPoints.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return keyPoints[a].response > keyPoints[b].response; });
    order.resize(count);
    std::sort(order.begin(), order.end());
    KeyPointList strongest;
    strongest.reserve(count);
    for (int index : order) strongest.push_back(keyPoints[index]);
    keyPoints.swap(strongest);
}

}  // namespace

KeyPointList detectKeyPoints(const cv::Mat& workingImage, const DetectorSettings& settings, const cv::Mat& mask) {
    // Points are found only farther than the edge threshold from every border; in a narrower
    // image there are none, and the detector's pyramid would shrink it to nothing and throw.
    const int edgeThreshold = kEdgeThresholdUnit * settings.edgeFactor;
    if (std::min(workingImage.cols, workingImage.rows) <= 2 * edgeThreshold) return {};
    cv::Ptr<cv::ORB> detector = cv::ORB::create(
        settings.featureCount, kPyramidScaleFactor, kPyramidLevels,
        edgeThreshold, kFirstPyramidLevel, kPointsPerOrientedTest,
        cv::ORB::HARRIS_SCORE, kOrientationPatchSize, settings.fastThreshold);
    KeyPointList keyPoints;
    if (mask.empty())
        detector->detect(workingImage, keyPoints, cv::noArray());
    else
        detector->detect(workingImage, keyPoints, mask);
    keepStrongest(keyPoints, settings.featureCount);
    return keyPoints;
}

}  // namespace stackalign
