// SPDX-License-Identifier: Apache-2.0
// Robust estimation of one uniform scale and one shift between two neighbouring images, or of a
// similarity that also turns: two-point samples judged by their consensus, the best refitted by
// least squares. The scale-and-shift arithmetic on coordinates is single precision.
#include "scale_shift.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace stackalign {
namespace {

constexpr std::size_t kMinimumCorrespondences = 4;
constexpr int kSamplesPerSweep = 1000;
constexpr int kThresholdCeiling = 10;
constexpr int kInitialSupport = 2;  // the two sample points themselves
constexpr int kEarlyStopNumerator = 8;
constexpr int kEarlyStopDenominator = 10;
constexpr int kThresholdDivisorRows = 2000;
// Squared working pixels: the consensus that the search's model is settled on (within 3 pixels,
// as roughly as key points of coarse octaves lie). Few correspondences lie near its edge, so that
// models a fraction of a pixel apart find the same consensus; near the search's own threshold of
// a pixel lie many.
constexpr int kSettlingThreshold = 9;
constexpr std::size_t kLeastRefit = 3;  // correspondences

// (1, 0, 0): every point stays where it is.
ScaleShift identityModel() {
    ScaleShift model = cv::Mat::ones(3, 1, CV_32F);
    model.at<float>(1) = 0.0f;
    model.at<float>(2) = 0.0f;
    return model;
}

// A fit through coincident second-list points divides by D == 0 and so has only infinite or
// not-a-number elements; testing every element for finiteness rejects it together with any
// other overflowed fit.
bool isFinite(const ScaleShift& model) { return cv::checkRange(model); }

// The C library's rand() sequence after srand(seed), drawn from a generator of the call's own
// (the same additive feedback generator with the same 128-byte state), so that pairs estimated
// at the same time on several threads draw exactly what they would draw one after the other.
struct Draws {
    random_data data{};
    char state[128] = {};
};

void seedDraws(Draws& draws, unsigned seed) { initstate_r(seed, draws.state, sizeof draws.state, &draws.data); }

std::size_t nextDraw(Draws& draws) {
    std::int32_t value = 0;
    random_r(&draws.data, &value);
    return static_cast<std::size_t>(value);
}

struct Sample {
    std::size_t i1;
    std::size_t i2;
};

// Two draws, r1 then r2, reduced modulo m = n - 1; i2 is moved one on when it hits i1, so only
// i2 can reach the last correspondence.
Sample drawSample(std::size_t m, Draws& draws) {
    const std::size_t r1 = nextDraw(draws);
    const std::size_t r2 = nextDraw(draws);
    const std::size_t i1 = r1 % m;
    std::size_t i2 = r2 % m;
    if (i2 == i1) {
        i2 += 1;
    }
    return {i1, i2};
}

struct Consensus {
    PointList first;
    PointList second;
};

// Where a scale-and-shift model (s, tx, ty) puts a point of the second list.
struct ScaleShiftMap {
    float s, tx, ty;
    explicit ScaleShiftMap(const cv::Mat& model)
        : s(model.at<float>(0)), tx(model.at<float>(1)), ty(model.at<float>(2)) {}
    float x(const cv::Point2f& q) const { return s * q.x + tx; }
    float y(const cv::Point2f& q) const { return s * q.y + ty; }
};

// Where a similarity (a, b, tx, ty) puts a point of the second list.
struct SimilarityMap {
    float a, b, tx, ty;
    explicit SimilarityMap(const cv::Mat& model)
        : a(model.at<float>(0)), b(model.at<float>(1)), tx(model.at<float>(2)), ty(model.at<float>(3)) {}
    float x(const cv::Point2f& q) const { return a * q.x - b * q.y + tx; }
    float y(const cv::Point2f& q) const { return b * q.x + a * q.y + ty; }
};

// Whether the model places correspondence j within the squared threshold of its partner
// (strictly less).
template <class Map>
bool supports(const Map& map, const PointList& first, const PointList& second, std::size_t j, float limit) {
    const float ex = first[j].x - map.x(second[j]);
    const float ey = first[j].y - map.y(second[j]);
    return ex * ex + ey * ey < limit;
}

// How many correspondences below index m, other than the sample's own, the model supports:
// counted without keeping them, since most samples are not the best so far.
template <class Map>
int supportOf(const Map& map, const PointList& first, const PointList& second, std::size_t m, Sample sample,
              int threshold) {
    const float limit = static_cast<float>(threshold);
    int count = 0;
    for (std::size_t j = 0; j < m; ++j) count += supports(map, first, second, j, limit);
    for (const std::size_t own : {sample.i1, sample.i2})
        if (own < m) count -= supports(map, first, second, own, limit);
    return count;
}

// Those correspondences themselves, in index order.
template <class Map>
Consensus consensusOf(const Map& map, const PointList& first, const PointList& second, std::size_t m, Sample sample,
                      int threshold) {
    Consensus consensus;
    const float limit = static_cast<float>(threshold);
    for (std::size_t j = 0; j < m; ++j) {
        if (j == sample.i1 || j == sample.i2) {
            continue;
        }
        if (supports(map, first, second, j, limit)) {
            consensus.first.push_back(first[j]);
            consensus.second.push_back(second[j]);
        }
    }
    return consensus;
}

// The sample pair first, then the consensus pairs in index order.
PointList joined(const PointList& source, Sample sample, const PointList& consensus) {
    PointList points{source[sample.i1], source[sample.i2]};
    points.insert(points.end(), consensus.begin(), consensus.end());
    return points;
}

}  // namespace

int inlierThresholdFor(int workingRows) { return workingRows / kThresholdDivisorRows + 1; }

ScaleShift fitScaleShift(const PointList& first, const PointList& second) {
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;
    for (const cv::Point2f& q : second) {
        a += q.x * q.x + q.y * q.y;
        b += q.x;
        c += q.y;
    }
    const int n = static_cast<int>(second.size());
    const float nf = static_cast<float>(n);
    const float determinant = (nf * a - b * b) - c * c;
    const cv::Mat scaledInverse = makeScaledInverse(a, b, c, n);
    const cv::Mat rightHandSide = makeRightHandSide(second, first);
    cv::Mat model = (scaledInverse * rightHandSide) / static_cast<double>(determinant);
    return model;
}

cv::Mat makeScaledInverse(float a, float b, float c, int n) {
    const float nf = static_cast<float>(n);
    const float crossTerm = b * c / nf;
    cv::Mat m = cv::Mat::ones(3, 3, CV_32F);
    m.at<float>(0, 0) = nf;
    m.at<float>(0, 1) = -b;
    m.at<float>(0, 2) = -c;
    m.at<float>(1, 0) = -b;
    m.at<float>(1, 1) = (nf * a - c * c) / nf;
    m.at<float>(1, 2) = crossTerm;
    m.at<float>(2, 0) = -c;
    m.at<float>(2, 1) = crossTerm;
    m.at<float>(2, 2) = (nf * a - b * b) / nf;
    return m;
}

cv::Mat makeRightHandSide(const PointList& second, const PointList& first) {
    float sumProducts = 0.0f;
    float sumX = 0.0f;
    float sumY = 0.0f;
    for (std::size_t k = 0; k < second.size(); ++k) {
        const cv::Point2f& p = first.at(k);
        const cv::Point2f& q = second[k];
        sumProducts += p.y * q.y + p.x * q.x;
        sumX += p.x;
        sumY += p.y;
    }
    cv::Mat v = cv::Mat::ones(3, 1, CV_32F);
    v.at<float>(0) = sumProducts;
    v.at<float>(1) = sumX;
    v.at<float>(2) = sumY;
    return v;
}

namespace {

// Random-sample consensus over two-point samples for a model that `fit` fits by least squares
// and Map applies: the sweeps, the thresholds, the early stop and the draws are those that
// ransacScaleShift documents. Returns `identity` when no sample finds support.
template <class Map, class Fit>
cv::Mat ransacTwoPoint(const PointList& first, const PointList& second, int inlierThreshold, bool* modelFound,
                       std::optional<unsigned> seed, cv::Mat identity, Fit fit) {
    cv::Mat result = identity;
    Draws draws;
    seedDraws(draws, seed.value_or(static_cast<unsigned>(std::time(nullptr))));
    if (modelFound) {
        *modelFound = false;
    }
    if (first.size() < kMinimumCorrespondences || second.size() < kMinimumCorrespondences) {
        return result;
    }
    // Both lists come from one match list and have equal length; the shorter bounds the reads.
    const std::size_t n = std::min(first.size(), second.size());
    const std::size_t m = n - 1;
    const int earlyStopSupport =
        static_cast<int>(kEarlyStopNumerator * m) / kEarlyStopDenominator;
    int best = kInitialSupport;
    int threshold = inlierThreshold;
    while (threshold < kThresholdCeiling) {
        for (int k = 0; k < kSamplesPerSweep; ++k) {
            const Sample sample = drawSample(m, draws);
            const cv::Mat sampleModel =
                fit({first[sample.i1], first[sample.i2]}, {second[sample.i1], second[sample.i2]});
            // A non-finite model explains nothing, so its support stays at the initial value.
            if (!isFinite(sampleModel)) {
                continue;
            }
            const Map map(sampleModel);
            const int support = supportOf(map, first, second, m, sample, threshold) + kInitialSupport;
            if (support <= best) {
                continue;
            }
            const Consensus consensus = consensusOf(map, first, second, m, sample, threshold);
            const cv::Mat refit = fit(joined(first, sample, consensus.first), joined(second, sample, consensus.second));
            // A refit that overflowed is passed over as if the sample had not been drawn: best
            // keeps describing the model held in result, so a later sample of the same support
            // can still supply a usable model, and the early stop waits for one.
            if (!isFinite(refit)) {
                continue;
            }
            result = refit;
            best = support;
            if (best > earlyStopSupport) {
                break;
            }
        }
        threshold += 1;
        if (best != kInitialSupport) {
            break;
        }
    }
    if (modelFound) {
        *modelFound = best != kInitialSupport;
    }
    return result;
}

// The correspondences (indices, in order) that the model places within the squared threshold,
// the last one included.
template <class Map>
std::vector<std::size_t> inliersOf(const cv::Mat& model, const PointList& first, const PointList& second,
                                   int threshold) {
    const Map map(model);
    const float limit = static_cast<float>(threshold);
    std::vector<std::size_t> inliers;
    for (std::size_t j = 0; j < std::min(first.size(), second.size()); ++j)
        if (supports(map, first, second, j, limit)) inliers.push_back(j);
    return inliers;
}

template <class Fit>
cv::Mat fitOn(const std::vector<std::size_t>& chosen, const PointList& first, const PointList& second, Fit fit) {
    PointList p, q;
    for (const std::size_t j : chosen) p.push_back(first[j]), q.push_back(second[j]);
    return fit(p, q);
}

// Of a cycle of consensus sets, the one every entry into the cycle picks alike: the largest,
// and among those the first in index order.
bool comesFirst(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
}

// The random search's model replaced by the fixed point of refitting on its own consensus over
// every correspondence: refit on the consensus in index order, take the consensus of the refit,
// until the set comes back. Samples that find the same consensus (nearly every sample that wins
// on a pair whose matches mostly agree) then give the very same model, whatever was drawn. Where
// the refits go round in a cycle of sets, the cycle's first set (comesFirst) is fitted. The
// search's model stays when the refits lose it (fewer than three correspondences, a fit that
// overflows) or do not settle.
template <class Map, class Fit>
cv::Mat settledOnConsensus(const cv::Mat& model, const PointList& first, const PointList& second, int threshold,
                           Fit fit) {
    constexpr int kMostRefits = 16;
    std::vector<std::vector<std::size_t>> seen{inliersOf<Map>(model, first, second, threshold)};
    for (int round = 0; round < kMostRefits; ++round) {
        if (seen.back().size() < kLeastRefit) return model;
        const cv::Mat refit = fitOn(seen.back(), first, second, fit);
        if (!isFinite(refit)) return model;
        std::vector<std::size_t> next = inliersOf<Map>(refit, first, second, threshold);
        const auto again = std::find(seen.begin(), seen.end(), next);
        if (again == seen.end()) {
            seen.push_back(std::move(next));
            continue;
        }
        if (again == seen.end() - 1) return refit;  // the set it was fitted on: settled
        const auto chosen = std::min_element(again, seen.end(), comesFirst);
        const cv::Mat settled = fitOn(*chosen, first, second, fit);
        return isFinite(settled) ? settled : model;
    }
    return model;
}

template <class Map, class Fit>
cv::Mat settledEstimate(const PointList& first, const PointList& second, int inlierThreshold, bool* modelFound,
                        std::optional<unsigned> seed, cv::Mat identity, Fit fit) {
    bool found = false;
    const cv::Mat searched = ransacTwoPoint<Map>(first, second, inlierThreshold, &found, seed, identity, fit);
    if (modelFound) *modelFound = found;
    return found ? settledOnConsensus<Map>(searched, first, second, kSettlingThreshold, fit) : searched;
}

// (1, 0, 0, 0): the similarity that leaves every point where it is.
cv::Mat identitySimilarity() {
    cv::Mat model = cv::Mat::zeros(4, 1, CV_32F);
    model.at<float>(0) = 1.0f;
    return model;
}

void correspondencesOf(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                       PointList& first, PointList& second) {
    for (const cv::DMatch& match : matches) {
        first.push_back(earlier.at(match.queryIdx).pt);
        second.push_back(later.at(match.trainIdx).pt);
    }
}

}  // namespace

ScaleShift ransacScaleShift(const PointList& first, const PointList& second, int inlierThreshold,
                            bool* modelFound, std::optional<unsigned> seed) {
    return ransacTwoPoint<ScaleShiftMap>(first, second, inlierThreshold, modelFound, seed, identityModel(),
                                         fitScaleShift);
}

// About the means: A minimises the sum of |A q' - p'|^2 over the centred points, then
// t = mean p - A mean q. Coincident second-list points leave A undetermined: not-a-number.
cv::Mat fitSimilarity(const PointList& first, const PointList& second) {
    const std::size_t n = std::min(first.size(), second.size());
    cv::Point2d meanP, meanQ;
    for (std::size_t k = 0; k < n; ++k) meanP += cv::Point2d(first[k]), meanQ += cv::Point2d(second[k]);
    meanP /= static_cast<double>(n);
    meanQ /= static_cast<double>(n);
    double spread = 0.0, along = 0.0, across = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const cv::Point2d p = cv::Point2d(first[k]) - meanP, q = cv::Point2d(second[k]) - meanQ;
        spread += q.dot(q);
        along += q.dot(p);
        across += q.x * p.y - q.y * p.x;
    }
    const double a = spread > 0.0 ? along / spread : std::nan("");
    const double b = spread > 0.0 ? across / spread : std::nan("");
    cv::Mat model(4, 1, CV_32F);
    model.at<float>(0) = static_cast<float>(a);
    model.at<float>(1) = static_cast<float>(b);
    model.at<float>(2) = static_cast<float>(meanP.x - (a * meanQ.x - b * meanQ.y));
    model.at<float>(3) = static_cast<float>(meanP.y - (b * meanQ.x + a * meanQ.y));
    return model;
}

cv::Mat ransacSimilarity(const PointList& first, const PointList& second, int inlierThreshold, bool* modelFound,
                         std::optional<unsigned> seed) {
    return ransacTwoPoint<SimilarityMap>(first, second, inlierThreshold, modelFound, seed, identitySimilarity(),
                                         fitSimilarity);
}

namespace {

// The scale and shift estimate, its least squares `fit` (of a scale and shift, or of a shift).
template <class Fit>
cv::Mat estimateWith(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                     int inlierThreshold, bool* modelFound, std::optional<unsigned> seed, Fit fit) {
    PointList first;
    PointList second;
    correspondencesOf(matches, earlier, later, first, second);
    const ScaleShift model =
        settledEstimate<ScaleShiftMap>(first, second, inlierThreshold, modelFound, seed, identityModel(), fit);
    cv::Mat pair = cv::Mat::zeros(2, 3, CV_32F);
    pair.at<float>(0, 0) = model.at<float>(0);
    pair.at<float>(1, 1) = model.at<float>(0);
    pair.at<float>(0, 2) = model.at<float>(1);
    pair.at<float>(1, 2) = model.at<float>(2);
    return pair;
}

}  // namespace

cv::Mat estimateScaleShift(const MatchList& matches, const KeyPointList& earlier,
                           const KeyPointList& later, int inlierThreshold, bool* modelFound,
                           std::optional<unsigned> seed) {
    return estimateWith(matches, earlier, later, inlierThreshold, modelFound, seed, fitScaleShift);
}

ScaleShift fitShift(const PointList& first, const PointList& second) {
    const std::size_t n = std::min(first.size(), second.size());
    cv::Point2d sum;
    for (std::size_t k = 0; k < n; ++k) sum += cv::Point2d(first[k] - second[k]);
    ScaleShift model = identityModel();
    model.at<float>(1) = static_cast<float>(sum.x / static_cast<double>(n));
    model.at<float>(2) = static_cast<float>(sum.y / static_cast<double>(n));
    return model;
}

cv::Mat estimateShift(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                      int inlierThreshold, bool* modelFound, std::optional<unsigned> seed) {
    return estimateWith(matches, earlier, later, inlierThreshold, modelFound, seed, fitShift);
}

cv::Mat estimateSimilarity(const MatchList& matches, const KeyPointList& earlier, const KeyPointList& later,
                           int inlierThreshold, bool* modelFound, std::optional<unsigned> seed) {
    PointList first;
    PointList second;
    correspondencesOf(matches, earlier, later, first, second);
    const cv::Mat model = settledEstimate<SimilarityMap>(first, second, inlierThreshold, modelFound, seed,
                                                         identitySimilarity(), fitSimilarity);
    cv::Mat pair(2, 3, CV_32F);
    pair.at<float>(0, 0) = pair.at<float>(1, 1) = model.at<float>(0);
    pair.at<float>(1, 0) = model.at<float>(1);
    pair.at<float>(0, 1) = -model.at<float>(1);
    pair.at<float>(0, 2) = model.at<float>(2);
    pair.at<float>(1, 2) = model.at<float>(3);
    return pair;
}

cv::Mat estimatePairModel(MotionModel motion, const MatchList& matches, const KeyPointList& earlier,
                          const KeyPointList& later, int inlierThreshold, bool* modelFound,
                          std::optional<unsigned> seed) {
    if (motion == MotionModel::Similarity)
        return estimateSimilarity(matches, earlier, later, inlierThreshold, modelFound, seed);
    if (motion == MotionModel::Shift) return estimateShift(matches, earlier, later, inlierThreshold, modelFound, seed);
    return estimateScaleShift(matches, earlier, later, inlierThreshold, modelFound, seed);
}

}  // namespace stackalign
