// SPDX-License-Identifier: Apache-2.0
// Chaining pair transforms onto image 0 and resampling an image onto image 0's frame.
// Each pair transform maps working image i onto working image i-1; composing it with the
// map of image i-1 onto image 0 gives the map of image i onto image 0 in full-image pixels.
#include "chaining.h"

#include "warping.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace stackalign {

// previous ∘ pair: x -> A'(A x + t / scale) + u', so the linear parts multiply and the pair's
// shift, brought to full-image pixels, goes through A' before the previous shift is added.
Transform composeTransform(const cv::Mat& pair, const Transform& previous, float workingScale) {
    const cv::Matx22f linear(pair.at<float>(0, 0), pair.at<float>(0, 1), pair.at<float>(1, 0), pair.at<float>(1, 1));
    const float tx = pair.at<float>(0, 2) / workingScale;
    const float ty = pair.at<float>(1, 2) / workingScale;
    const cv::Matx22f before(previous.at<float>(0, 0), previous.at<float>(0, 1), previous.at<float>(1, 0),
                             previous.at<float>(1, 1));
    const float u = previous.at<float>(0, 2);
    const float v = previous.at<float>(1, 2);

    Transform result = cv::Mat::zeros(2, 3, CV_32F);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) result.at<float>(r, c) = before(r, 0) * linear(0, c) + before(r, 1) * linear(1, c);
    result.at<float>(0, 2) = before(0, 0) * tx + before(0, 1) * ty + u;
    result.at<float>(1, 2) = before(1, 0) * tx + before(1, 1) * ty + v;
    return result;
}

// (A - I)(1, 1) times (scale - 1) / 2, with A = ((s, -b), (b, s)).
cv::Mat alignPixelCentres(const cv::Mat& pair, float workingScale) {
    cv::Mat aligned = pair.clone();
    const float s = pair.at<float>(0, 0);
    const float b = pair.at<float>(1, 0);
    const float half = 0.5f * workingScale - 0.5f;
    aligned.at<float>(0, 2) += (s - 1.0f - b) * half;
    aligned.at<float>(1, 2) += (s - 1.0f + b) * half;
    return aligned;
}

cv::Mat warpToReference(const cv::Mat& image, const Transform& transform, cv::Size referenceSize) {
    cv::Mat aligned;
    warpToReference(image, transform, referenceSize, aligned);
    return aligned;
}

void warpToReference(const cv::Mat& image, const Transform& transform, cv::Size referenceSize, cv::Mat& aligned) {
    warpAffineAnySize(image, aligned, cv::Matx23d(transform), referenceSize, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
}

void warpInTiles(const cv::Mat& image, const Transform& transform, cv::Size referenceSize, cv::Mat& aligned,
                 int tileSide) {
    warpAffineInTiles(image, aligned, cv::Matx23d(transform), referenceSize, cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                      tileSide);
}

}  // namespace stackalign
