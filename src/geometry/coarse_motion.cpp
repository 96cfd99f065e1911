// SPDX-License-Identifier: Apache-2.0
#include "coarse_motion.h"

#include "pair_transforms.h"
#include "warping.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace stackalign {
namespace {

// Scales between neighbours that the estimates consider: a few per cent either way, with room.
constexpr double kSmallestScale = 0.94;
constexpr double kLargestScale = 1.0 / kSmallestScale;
// The sine of the largest turn between neighbours that the match consensus considers (5 degrees).
constexpr double kLargestTurn = 0.0872;

constexpr int kConsensusSamples = 1000;  // at most
// The sampling stops once it would have drawn, with this probability, a sample lying wholly in a
// consensus as large as the best one found: after a few dozen samples when most matches agree.
constexpr double kConsensusConfidence = 0.9999;
constexpr double kConsensusRadius = 3.0;  // working pixels: key points of coarse octaves are rough
constexpr int kMinConsensus = 8;
constexpr int kRefits = 2;
constexpr std::uint64_t kSamplingSeed = 0x5eed5ca1e;

constexpr double kSearchScaleStep = 0.005;
constexpr double kSearchLargestStep = 0.045;  // either way
constexpr int kMinSearchSide = 32;             // search pixels

// How many samples of two make it this likely (kConsensusConfidence) that one of them lies wholly
// in a consensus of `count` of n correspondences; at most kConsensusSamples.
int samplesFor(int count, int n) {
    const double bothAgree = static_cast<double>(count) * count / (static_cast<double>(n) * n);
    if (bothAgree >= 1.0) return 1;
    const double samples = std::log(1.0 - kConsensusConfidence) / std::log(1.0 - bothAgree);
    return static_cast<int>(std::min<double>(kConsensusSamples, std::ceil(samples)));
}

// Earlier points p and later points q, one array per coordinate, so that the agreement of all of
// them with a sample's fit is counted in vector registers.
struct Correspondences {
    std::vector<double> px, py, qx, qy;
    cv::Point2d p(int i) const { return {px[i], py[i]}; }
    cv::Point2d q(int i) const { return {qx[i], qy[i]}; }
    int size() const { return static_cast<int>(px.size()); }
};

// p = A q + t with A = ((a, -b), (b, a)); b stays 0 for a scale and a shift, and a 1 for a shift.
struct Fit {
    double a = 1.0, b = 0.0, tx = 0.0, ty = 0.0;
};

// Least squares of p = A q + t over the chosen correspondences, A a scale (and a turn, when the
// model turns) within the range a focus stack can show, or 1 for a shift.
template <class Indices>
std::optional<Fit> fit(const Correspondences& c, const Indices& chosen, MotionModel motion) {
    cv::Point2d meanP, meanQ;
    for (int i : chosen) meanP += c.p(i), meanQ += c.q(i);
    meanP /= static_cast<double>(chosen.size());
    meanQ /= static_cast<double>(chosen.size());
    double cross = 0.0, spread = 0.0, across = 0.0;
    for (int i : chosen) {
        const cv::Point2d dq = c.q(i) - meanQ;
        cross += (c.p(i) - meanP).dot(dq);
        spread += dq.dot(dq);
        if (motion == MotionModel::Similarity) across += dq.cross(c.p(i) - meanP);
    }
    if (spread <= 1e-9) return std::nullopt;
    Fit f;
    f.a = motion == MotionModel::Shift ? 1.0 : cross / spread;
    f.b = across / spread;
    const double scale = motion == MotionModel::Similarity ? std::hypot(f.a, f.b) : f.a;
    if (!(scale >= kSmallestScale && scale <= kLargestScale)) return std::nullopt;
    if (!(std::abs(f.b) <= kLargestTurn * scale)) return std::nullopt;
    f.tx = meanP.x - (f.a * meanQ.x - f.b * meanQ.y);
    f.ty = meanP.y - (f.b * meanQ.x + f.a * meanQ.y);
    return f;
}

bool agrees(const Correspondences& c, const Fit& f, int i) {
    const double qx = c.qx[i], qy = c.qy[i];
    const double ex = c.px[i] - (f.a * qx - f.b * qy + f.tx), ey = c.py[i] - (f.b * qx + f.a * qy + f.ty);
    return ex * ex + ey * ey < kConsensusRadius * kConsensusRadius;
}

int countAgreeing(const Correspondences& c, const Fit& f) {
    int count = 0;
#pragma omp simd reduction(+ : count)
    for (int i = 0; i < c.size(); ++i) count += agrees(c, f, i);
    return count;
}

std::vector<int> agreeing(const Correspondences& c, const Fit& f) {
    std::vector<int> inliers;
    for (int i = 0; i < c.size(); ++i)
        if (agrees(c, f, i)) inliers.push_back(i);
    return inliers;
}

// splitmix64: the same draws on every platform and in every run.
std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The later image resampled by scale about its centre onto the earlier image's grid.
cv::Mat scaledAboutCentre(const cv::Mat& later, double scale, cv::Size size, cv::Point2d& shift) {
    const cv::Point2d centre((size.width - 1) * 0.5, (size.height - 1) * 0.5);
    const cv::Point2d laterCentre((later.cols - 1) * 0.5, (later.rows - 1) * 0.5);
    shift = centre - scale * laterCentre;
    const cv::Matx23d forward(scale, 0.0, shift.x, 0.0, scale, shift.y);
    cv::Mat out;
    warpAffineAnySize(later, out, forward, size, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return out;
}

// The bands where their mask lets the search look, nothing elsewhere.
cv::Mat searchedBands(const AgreementImage& image) {
    if (image.mask.empty()) return image.bands;
    cv::Mat bands = cv::Mat::zeros(image.bands.size(), CV_32F);
    image.bands.copyTo(bands, image.mask);
    return bands;
}

}  // namespace

std::optional<cv::Mat> matchConsensus(const MatchList& matches, const KeyPointList& earlier,
                                      const KeyPointList& later, MotionModel motion) {
    Correspondences c;
    for (const cv::DMatch& m : matches) {
        const cv::Point2f p = earlier.at(m.queryIdx).pt, q = later.at(m.trainIdx).pt;
        c.px.push_back(p.x), c.py.push_back(p.y), c.qx.push_back(q.x), c.qy.push_back(q.y);
    }
    const int n = c.size();
    if (n < kMinConsensus) return std::nullopt;
    std::uint64_t state = kSamplingSeed;
    std::optional<Fit> bestSample;
    int bestCount = 0, samples = kConsensusSamples;
    for (int k = 0; k < samples; ++k) {
        const int i = static_cast<int>(nextRandom(state) % n);
        const int j = static_cast<int>(nextRandom(state) % n);
        if (i == j) continue;
        const std::optional<Fit> sample = fit(c, std::array<int, 2>{i, j}, motion);
        if (!sample) continue;
        const int count = countAgreeing(c, *sample);
        if (count > bestCount) {
            bestCount = count;
            bestSample = sample;
            samples = samplesFor(count, n);
        }
    }
    if (!bestSample) return std::nullopt;
    std::vector<int> best = agreeing(c, *bestSample);
    std::optional<Fit> model;
    for (int round = 0; round < kRefits && static_cast<int>(best.size()) >= kMinConsensus; ++round) {
        model = fit(c, best, motion);
        if (!model) return std::nullopt;
        best = agreeing(c, *model);
    }
    if (!model || static_cast<int>(best.size()) < kMinConsensus) return std::nullopt;
    if (motion == MotionModel::Similarity) return similarityTransform(model->a, model->b, model->tx, model->ty);
    return pairTransform(model->a, model->tx, model->ty);
}

std::optional<cv::Mat> searchScaleShift(const AgreementImage& earlier, const AgreementImage& later) {
    cv::Mat e, l;
    cv::pyrDown(searchedBands(earlier), e);
    cv::pyrDown(searchedBands(later), l);
    if (std::min({e.cols, e.rows, l.cols, l.rows}) < kMinSearchSide) return std::nullopt;
    const double f = earlier.factor * 0.5;  // search pixels per working pixel
    cv::Mat window;
    cv::createHanningWindow(window, e.size(), CV_32F);
    // Each scale's shift comes from phase correlation; the scales are compared by how well the
    // images agree under the whole model, which is sharper than the correlation's response.
    double bestAgreement = 0.0;
    std::optional<cv::Mat> best;
    for (double step = -kSearchLargestStep; step <= kSearchLargestStep + 1e-9; step += kSearchScaleStep) {
        const double scale = 1.0 + step;
        cv::Point2d shift;
        const cv::Point2d d = cv::phaseCorrelate(e, scaledAboutCentre(l, scale, e.size(), shift), window);
        const cv::Matx23d working = resizedPair(scale, shift.x - d.x, shift.y - d.y, 1.0 / f);
        const cv::Mat model = pairTransform(scale, working(0, 2), working(1, 2));
        const double a = agreement(earlier, later, model);
        if (a > bestAgreement) {
            bestAgreement = a;
            best = model;
        }
    }
    return best;
}

}  // namespace stackalign
