// ORB key points of one working image, found by a detector created for this call alone.
#include "detection.h"

#include <opencv2/features2d.hpp>

namespace stackalign {

namespace {
constexpr float kPyramidScaleFactor = 1.2f;
constexpr int kPyramidLevels = 8;
constexpr int kEdgeThresholdUnit = 48;
constexpr int kFirstPyramidLevel = 0;
constexpr int kPointsPerOrientedTest = 2;  // WTA_K; unused, no ORB descriptors are computed
constexpr int kOrientationPatchSize = 48;
}  // namespace

KeyPointList detectKeyPoints(const cv::Mat& workingImage, const DetectorSettings& settings) {
    cv::Ptr<cv::ORB> detector = cv::ORB::create(
        settings.featureCount, kPyramidScaleFactor, kPyramidLevels,
        kEdgeThresholdUnit * settings.edgeFactor, kFirstPyramidLevel, kPointsPerOrientedTest,
        cv::ORB::HARRIS_SCORE, kOrientationPatchSize, settings.fastThreshold);
    KeyPointList keyPoints;
    detector->detect(workingImage, keyPoints, cv::noArray());
    return keyPoints;
}

}  // namespace stackalign
