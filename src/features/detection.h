// SPDX-License-Identifier: Apache-2.0
// ORB key points on a working image.
#pragma once

#include "types.h"

namespace stackalign {

// The detector settings of a run: edge threshold 48 * edgeFactor, FAST threshold, target count.
struct DetectorSettings {
    int edgeFactor = 1;
    int fastThreshold = 10;
    int featureCount = 1000;
};

// The key points of a working image, in colour (BGR) or in grey: the detector works on grey, and
// converts a colour image first. With a mask (CV_8U, of the image's size), only where it is not
// 0: the detector's budget of key points goes to that part alone.
KeyPointList detectKeyPoints(const cv::Mat& workingImage, const DetectorSettings& settings = DetectorSettings{},
                             const cv::Mat& mask = cv::Mat());

}  // namespace stackalign
