// SPDX-License-Identifier: Apache-2.0
#include "turning.h"

#include "chaining.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace stackalign {
namespace {

constexpr double kAgreeingRadius = 3.0;  // working pixels: key points of coarse octaves are rough
constexpr int kMinAgreeing = 20;
constexpr int kMaxSamples = 2000;
constexpr double kConfidence = 0.995;
constexpr int kPolishIterations = 10;

}  // namespace

std::optional<MatchedTurn> matchedTurn(const MatchList& matches, const KeyPointList& earlier,
                                       const KeyPointList& later, cv::Size laterSize) {
    if (static_cast<int>(matches.size()) < kMinAgreeing) return std::nullopt;
    std::vector<cv::Point2f> p, q;  // earlier, later
    for (const cv::DMatch& m : matches) {
        p.push_back(earlier.at(m.queryIdx).pt);
        q.push_back(later.at(m.trainIdx).pt);
    }
    std::vector<uchar> agreeing;
    // The library's sampling starts from the same seed on every call: the same fit every run.
    const cv::Mat fit = cv::estimateAffinePartial2D(q, p, agreeing, cv::RANSAC, kAgreeingRadius, kMaxSamples,
                                                    kConfidence, kPolishIterations);
    if (fit.empty() || cv::countNonZero(agreeing) < kMinAgreeing) return std::nullopt;
    const cv::Matx23d m(fit);
    MatchedTurn t;
    t.fit = m;
    // The closest scale and shift keeps the fit's scale along the image axes and puts the
    // later image's centre where the fit does.
    const cv::Point2d centre((laterSize.width - 1) * 0.5, (laterSize.height - 1) * 0.5);
    const double s = m(0, 0);
    t.closestPair = pairTransform(s, m(0, 0) * centre.x + m(0, 1) * centre.y + m(0, 2) - s * centre.x,
                                  m(1, 0) * centre.x + m(1, 1) * centre.y + m(1, 2) - s * centre.y);
    return t;
}

// The closest scale and shift differs from the fit by b (-y, x) about the centre.
double turnLeftAtCorners(const MatchedTurn& turn, cv::Size size) {
    return std::abs(turn.fit(1, 0)) * std::hypot(size.width - 1, size.height - 1) * 0.5;
}

double distanceFromFit(const MatchedTurn& turn, const cv::Mat& pair, cv::Size size) {
    const cv::Matx23d p(pair.at<float>(0, 0), 0.0, pair.at<float>(0, 2), 0.0, pair.at<float>(0, 0), pair.at<float>(1, 2));
    const cv::Matx23d d = turn.fit - p;
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0})
            largest = std::max(largest, std::hypot(d(0, 0) * x + d(0, 1) * y + d(0, 2), d(1, 0) * x + d(1, 1) * y + d(1, 2)));
    return largest;
}

}  // namespace stackalign
