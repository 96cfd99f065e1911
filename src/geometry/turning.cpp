// SPDX-License-Identifier: Apache-2.0
#include "turning.h"

#include "pair_transforms.h"

#include <cmath>

namespace stackalign {

// The closest scale and shift keeps the similarity's scale along the image axes and puts the
// later image's centre where the similarity does; the two then differ by b (-y, x) about it.
PairTurn turnOf(const cv::Mat& similarity, cv::Size size) {
    const cv::Matx23d m(similarity);
    const cv::Point2d centre((size.width - 1) * 0.5, (size.height - 1) * 0.5);
    const double s = m(0, 0);
    return {similarity, pairTransform(s, m(0, 0) * centre.x + m(0, 1) * centre.y + m(0, 2) - s * centre.x,
                             m(1, 0) * centre.x + m(1, 1) * centre.y + m(1, 2) - s * centre.y)};
}

double turnLeftAtCorners(const PairTurn& turn, cv::Size size) {
    return std::abs(turn.similarity.at<float>(1, 0)) * std::hypot(size.width - 1, size.height - 1) * 0.5;
}

}  // namespace stackalign
