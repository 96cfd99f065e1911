// SPDX-License-Identifier: Apache-2.0
#include "pair_transforms.h"

#include <algorithm>
#include <cmath>

namespace stackalign {

// Makes 2x3 single-precision maps, carries them over to resized images and measures how far two of
// them lie apart. The builders stack: a similarity is a scale-and-shift map with its off-diagonal
// elements filled in, and the closest shift is one of scale 1. Derived shifts are worked out in
// double precision.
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

cv::Mat similarityTransform(double a, double b, double tx, double ty) {
    cv::Mat pair = pairTransform(a, tx, ty);
    pair.at<float>(1, 0) = static_cast<float>(b);
    pair.at<float>(0, 1) = static_cast<float>(-b);
    return pair;
}

cv::Mat closestShiftPair(const cv::Mat& pair, cv::Size size) {
    // Copying into a Matx23d needs a 2x3 matrix and converts its elements to double.
    const cv::Matx23d m(pair);
    const double cx = (size.width - 1) * 0.5, cy = (size.height - 1) * 0.5;
    // The shift is where the pair puts the centre, less the centre: with width 101, scale 1.02 and
    // tx = 3, cx is 50 and the shift 51 + 3 - 50 = 4.
    return pairTransform(1.0, m(0, 0) * cx + m(0, 1) * cy + m(0, 2) - cx, m(1, 0) * cx + m(1, 1) * cy + m(1, 2) - cy);
}

cv::Matx23d resizedPair(double s, double tx, double ty, double factor) {
    // Comes from pixel centres lying half a pixel in; zero when s or factor is 1. For s = 1.02 and
    // factor 0.5 it is 0.005.
    const double shift = 0.5 * (s - 1.0) * (1.0 - factor);
    return {s, 0.0, factor * tx + shift, 0.0, s, factor * ty + shift};
}

// (A - I)(0.5, 0.5) (1 - factor) added to the scaled shift, with A = ((a, -b), (b, a)).
cv::Matx23d resizedPair(const cv::Mat& pair, double factor) {
    // Only the first column and the shift are read, so the second column must be (-b, a).
    const double a = pair.at<float>(0, 0), b = pair.at<float>(1, 0);
    const double tx = pair.at<float>(0, 2), ty = pair.at<float>(1, 2);
    if (b == 0.0) return resizedPair(a, tx, ty, factor);
    const double rest = 0.5 * (1.0 - factor);
    return {a, -b, factor * tx + (a - 1.0 - b) * rest, b, a, factor * ty + (a - 1.0 + b) * rest};
}

// The difference of the two maps, applied to each corner. For maps without a turn the terms in
// the off-diagonal elements add exact zeros.
double cornerDistance(const cv::Mat& a, const cv::Mat& b, cv::Size size) {
    const double ds = static_cast<double>(a.at<float>(0, 0)) - b.at<float>(0, 0);
    const double dtx = static_cast<double>(a.at<float>(0, 2)) - b.at<float>(0, 2);
    const double dty = static_cast<double>(a.at<float>(1, 2)) - b.at<float>(1, 2);
    const double dxy = static_cast<double>(a.at<float>(0, 1)) - b.at<float>(0, 1);
    const double dyx = static_cast<double>(a.at<float>(1, 0)) - b.at<float>(1, 0);
    const double dyy = static_cast<double>(a.at<float>(1, 1)) - b.at<float>(1, 1);
    double largest = 0.0;
    // The difference is affine, so its length over the image peaks at a corner: no pixel between
    // them lies further apart.
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0})
            largest = std::max(largest, std::hypot(ds * x + dxy * y + dtx, dyx * x + dyy * y + dty));
    return largest;
}

}  // namespace stackalign
