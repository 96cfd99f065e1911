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

Transform identityTransform() {
    Transform identity = cv::Mat::zeros(2, 3, CV_32F);
    identity.at<float>(0, 0) = 1.0f;
    identity.at<float>(1, 1) = 1.0f;
    return identity;
}

cv::Mat pairTransform(double s, double tx, double ty) {
    cv::Mat pair = cv::Mat::zeros(2, 3, CV_32F);
    pair.at<float>(0, 0) = pair.at<float>(1, 1) = static_cast<float>(s);
    pair.at<float>(0, 2) = static_cast<float>(tx);
    pair.at<float>(1, 2) = static_cast<float>(ty);
    return pair;
}

cv::Matx23d resizedPair(double s, double tx, double ty, double factor) {
    const double shift = 0.5 * (s - 1.0) * (1.0 - factor);
    return {s, 0.0, factor * tx + shift, 0.0, s, factor * ty + shift};
}

double cornerDistance(const cv::Mat& a, const cv::Mat& b, cv::Size size) {
    const double ds = static_cast<double>(a.at<float>(0, 0)) - b.at<float>(0, 0);
    const double dtx = static_cast<double>(a.at<float>(0, 2)) - b.at<float>(0, 2);
    const double dty = static_cast<double>(a.at<float>(1, 2)) - b.at<float>(1, 2);
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0}) largest = std::max(largest, std::hypot(ds * x + dtx, ds * y + dty));
    return largest;
}

// previous ∘ pair: x -> a'(s x + t / scale) + u', so the scales multiply and the pair's
// shift, brought to full-image pixels, is scaled by a' before the previous shift is added.
Transform composeTransform(const cv::Mat& pair, const Transform& previous, float workingScale) {
    const float s = pair.at<float>(0, 0);
    const float tx = pair.at<float>(0, 2) / workingScale;
    const float ty = pair.at<float>(1, 2) / workingScale;
    const float a = previous.at<float>(0, 0);
    const float u = previous.at<float>(0, 2);
    const float v = previous.at<float>(1, 2);

    Transform result = cv::Mat::zeros(2, 3, CV_32F);
    result.at<float>(0, 0) = a * s;
    result.at<float>(1, 1) = a * s;
    result.at<float>(0, 2) = a * tx + u;
    result.at<float>(1, 2) = a * ty + v;
    return result;
}

cv::Mat alignPixelCentres(const cv::Mat& pair, float workingScale) {
    cv::Mat aligned = pair.clone();
    const float s = pair.at<float>(0, 0);
    const float correction = (s - 1.0f) * (0.5f * workingScale - 0.5f);
    aligned.at<float>(0, 2) += correction;
    aligned.at<float>(1, 2) += correction;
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
