// SPDX-License-Identifier: Apache-2.0
#include "keypoint_drift.h"

#include "residual_drift.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace benchsupport {
namespace {

constexpr double kRatio = 0.8;            // nearest against second nearest descriptor distance
constexpr double kInlierDistance = 0.7;   // pixels
// With one match in ten correct, both draws of a sample are correct about once in a hundred, so
// 4000 samples still give around 40 usable ones.
constexpr int kSamples = 4000;
// Used twice: as the fewest matches worth sampling, and as the fewest that must agree before a fit
// counts.
constexpr int kMinInliers = 12;

struct Features {
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
};

Features siftFeatures(const cv::Mat& image, const cv::Rect& area) {
    cv::Mat grey;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else
        grey = image;
    // The mask restricts where keypoints may lie but leaves their coordinates in the full frame,
    // so fits from different frames share one origin.
    cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U);
    mask(area).setTo(255);
    Features f;
    cv::SIFT::create()->detectAndCompute(grey, mask, f.keyPoints, f.descriptors);
    return f;
}

// Matches that pass the ratio test and are each other's nearest both ways.
void mutualMatches(const Features& a, const Features& b, std::vector<cv::Point2f>& pa, std::vector<cv::Point2f>& pb) {
    // The ratio test needs a second neighbour. Returning with no matches makes the fit report 0
    // inliers.
    if (a.descriptors.rows < 2 || b.descriptors.rows < 2) return;
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> forward, backward;
    matcher.knnMatch(a.descriptors, b.descriptors, forward, 2);
    matcher.knnMatch(b.descriptors, a.descriptors, backward, 1);
    for (const auto& m : forward) {
        // With a second nearest at 200, a nearest at 150 passes (limit 160) and one at 170 is
        // dropped as ambiguous, as happens on repeated texture.
        if (m.size() < 2 || m[0].distance > kRatio * m[1].distance) continue;
        if (backward[m[0].trainIdx].empty() || backward[m[0].trainIdx][0].trainIdx != m[0].queryIdx) continue;
        pa.push_back(a.keyPoints[m[0].queryIdx].pt);
        pb.push_back(b.keyPoints[m[0].trainIdx].pt);
    }
}

// Closed-form fit of p = s q + t: the scale comes from the centred points, then the shift carries
// the mean of q onto the mean of p. For p at x = 0 and 101 and q at 0 and 100, s = 5050 / 5000 =
// 1.01 and the shift is 0. The index list must not be empty, since its size is a divisor.
cv::Vec3d leastSquares(const std::vector<cv::Point2f>& p, const std::vector<cv::Point2f>& q, const std::vector<int>& use) {
    cv::Point2d mp, mq;
    for (int i : use) {
        mp += cv::Point2d(p[i]);
        mq += cv::Point2d(q[i]);
    }
    mp *= 1.0 / use.size();
    mq *= 1.0 / use.size();
    double num = 0, den = 0;
    for (int i : use) {
        const cv::Point2d dp = cv::Point2d(p[i]) - mp, dq = cv::Point2d(q[i]) - mq;
        num += dp.dot(dq);
        den += dq.dot(dq);
    }
    // Coinciding later points carry no scale, so the fit falls back to a pure shift.
    const double s = den > 0 ? num / den : 1.0;
    return {s, mp.x - s * mq.x, mp.y - s * mq.y};
}

std::vector<int> inliersOf(const std::vector<cv::Point2f>& p, const std::vector<cv::Point2f>& q, const cv::Vec3d& m,
                           double distance) {
    std::vector<int> in;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::hypot(m[0] * q[i].x + m[1] - p[i].x, m[0] * q[i].y + m[2] - p[i].y) <= distance)
            in.push_back(static_cast<int>(i));
    return in;
}

// Under a scale and shift no point of the frame moves farther than its farthest-moving corner. At
// 1600x1000, s = 1.0001 without shift gives hypot(0.1599, 0.0999), about 0.19 pixel.
double cornerMotion(const cv::Vec3d& m, cv::Size frame) {
    double largest = 0.0;
    for (double x : {0.0, frame.width - 1.0})
        for (double y : {0.0, frame.height - 1.0})
            largest = std::max(largest, std::hypot((m[0] - 1) * x + m[1], (m[0] - 1) * y + m[2]));
    return largest;
}

// b after a, both q -> s q + t.
cv::Vec3d compose(const cv::Vec3d& b, const cv::Vec3d& a) { return {b[0] * a[0], b[0] * a[1] + b[1], b[0] * a[2] + b[2]}; }

}  // namespace

// When it returns 0, the model is left as the caller set it.
int fitScaleShiftRobustly(const std::vector<cv::Point2f>& earlier, const std::vector<cv::Point2f>& later,
                          double inlierDistance, cv::Vec3d& model) {
    const int n = static_cast<int>(earlier.size());
    if (n < kMinInliers) return 0;
    // The fixed seed makes the same matches give the same fit on every run.
    cv::RNG rng(0x5eed);
    std::vector<int> best;
    for (int sample = 0; sample < kSamples; ++sample) {
        const int i = rng.uniform(0, n), j = rng.uniform(0, n);
        if (i == j) continue;
        const std::vector<int> pair{i, j};
        const cv::Vec3d m = leastSquares(earlier, later, pair);
        // Neighbours are already aligned, so a scale outside 0.8 to 1.2 can only come from wrong
        // matches.
        if (std::abs(m[0] - 1.0) > 0.2) continue;
        std::vector<int> in = inliersOf(earlier, later, m, inlierDistance);
        if (in.size() > best.size()) best = std::move(in);
    }
    if (static_cast<int>(best.size()) < kMinInliers) return 0;
    // A two-point model is noisy, so refitting on all its inliers can gain or lose matches; a
    // round that would leave too few keeps the previous set.
    for (int round = 0; round < 3; ++round) {
        model = leastSquares(earlier, later, best);
        std::vector<int> in = inliersOf(earlier, later, model, inlierDistance);
        if (static_cast<int>(in.size()) < kMinInliers) break;
        best = std::move(in);
    }
    // The loop may have replaced the set after its last fit, so this makes the model and the
    // returned count describe the same matches.
    model = leastSquares(earlier, later, best);
    return static_cast<int>(best.size());
}

std::vector<KeypointDrift> keypointDrift(const std::vector<cv::Mat>& aligned, const std::vector<cv::Mat>& transforms,
                                         const std::vector<cv::Size>& sourceSizes) {
    std::vector<KeypointDrift> drifts(aligned.size());
    if (aligned.empty()) return drifts;
    // Set before the early returns, which leave the other frames unmeasured with zero drift.
    drifts[0].measured = true;
    const cv::Size frame = aligned[0].size();
    const cv::Rect area = commonArea(transforms, sourceSizes, frame);
    if (area.width < 64 || area.height < 64) return drifts;
    cv::Vec3d toFrameZero(1, 0, 0);
    Features previous = siftFeatures(aligned[0], area);
    for (std::size_t k = 1; k < aligned.size(); ++k) {
        Features current = siftFeatures(aligned[k], area);
        std::vector<cv::Point2f> pa, pb;
        mutualMatches(previous, current, pa, pb);
        cv::Vec3d pair(1, 0, 0);
        drifts[k].inliers = fitScaleShiftRobustly(pa, pb, kInlierDistance, pair);
        drifts[k].measured = drifts[k].inliers > 0;
        // An unmeasured pair counts as no motion, so the chain continues but later drifts lack
        // whatever that pair added.
        if (!drifts[k].measured) pair = cv::Vec3d(1, 0, 0);
        // The pair maps frame k to k-1 and must act first, before the chain from k-1 to 0. Ten
        // pairs of 0.1 pixel in the same direction add up to a drift of 1 pixel.
        toFrameZero = compose(toFrameZero, pair);
        drifts[k].pairResidual = cornerMotion(pair, frame);
        drifts[k].drift = cornerMotion(toFrameZero, frame);
        previous = std::move(current);
    }
    return drifts;
}

}  // namespace benchsupport
