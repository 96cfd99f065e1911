// SPDX-License-Identifier: Apache-2.0
#include "detail.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace stackalign {

double detailEnergy(const cv::Mat& grey) {
    if (grey.empty()) return 0.0;
    const cv::Size reduced(std::max(grey.cols / kDetailReduction, 1), std::max(grey.rows / kDetailReduction, 1));
    cv::Mat small, gx, gy;
    cv::resize(grey, small, reduced, 0.0, 0.0, cv::INTER_AREA);
    small.convertTo(small, CV_32F);
    constexpr double kSobelGain = 1.0 / 8.0;  // a ramp of one grey level a pixel gives 8
    cv::Sobel(small, gx, CV_32F, 1, 0, 3, kSobelGain);
    cv::Sobel(small, gy, CV_32F, 0, 1, 3, kSobelGain);
    return cv::mean(gx.mul(gx) + gy.mul(gy))[0];
}

}  // namespace stackalign
