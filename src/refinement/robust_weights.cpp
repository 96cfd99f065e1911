// SPDX-License-Identifier: Apache-2.0
// The photometric fit and the robust limit of the refinement's residuals, from their sums and
// from the bulk of their magnitudes, and the width of the edge taper.
#include "robust_weights.h"

#include "refinement_models.h"
#include "refinement_pyramid.h"
#include "refinement_resampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace stackalign::refinement {
namespace {

// On the coarser levels, residuals beyond this many RMS count less. The detail beyond it is
// mostly what frames focused at different depths, or moved by resampling, do not share: the blur
// of a bilinear move shifts the optimum less the tighter the limit (moved frames moved a
// photographed stack's last output by 0.113 px with a limit of 2 RMS, 0.102 with 1.5, 0.091 with
// 1.2, when it was set so on every level).
constexpr double kHuberFactor = 1.2;
// On the finest level, which sets where the pair ends, the limit is this many deviations of the
// bulk of the residuals instead (from their median magnitude, with every few rows and columns
// sampled). Where they are mostly noise, as in faint frames, that is 1.6 RMS and keeps more of
// what the noise leaves (faint generated stacks: 0.0193 px against 0.0213 with 1.2 RMS); where
// detail that the frames do not share leaves long tails (photographed pairs: RMS 1.3 to 3.1
// deviations of the bulk), it is about as tight as 1.2 RMS or tighter.
constexpr double kFinestHuberDeviations = 1.6;
// But not below this many RMS: where most residuals vanish (frames with large flat parts), the
// bulk's deviation says nothing of the rest.
constexpr double kFinestHuberFloor = 0.25;
constexpr int kBulkSampling = 6;
constexpr double kDeviationPerMedianMagnitude = 1.4826;  // for normally distributed residuals
// Over this fraction of the short side, the weights fall linearly to nothing towards the edges
// of the pixels both images share: gently enough that a frame moved by a few pixels (whose edges
// then show other content) weighs its parts of the scene nearly as before.
constexpr double kEdgeTaperFraction = 0.16;

// The deviation of the bulk of the residuals of an affine or turned resampling: the median
// magnitude of those of every few rows and columns, in deviations of normally distributed ones.
template <class T>
double bulkDeviationAs(const Level& level, const TurnedResampled& resampled, const Photometric& p) {
    std::vector<float> magnitudes;
    magnitudes.reserve(resampled.values.total() / (kBulkSampling * kBulkSampling) + resampled.values.cols);
    const float gain = static_cast<float>(p.gain), offset = static_cast<float>(p.offset);
    for (int y = 0; y < level.templ.rows; y += kBulkSampling) {
        const cv::Range run = resampled.runs[y];
        const float* r = resampled.values.ptr<float>(y);
        const T* t = level.templ.ptr<T>(y);
        for (int x = run.start; x < run.end; x += kBulkSampling)
            magnitudes.push_back(std::abs(r[x] - (gain * t[x] + offset)));
    }
    if (magnitudes.empty()) return 0.0;
    const auto middle = magnitudes.begin() + magnitudes.size() / 2;
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    return kDeviationPerMedianMagnitude * *middle;
}

double bulkDeviation(const Level& level, const TurnedResampled& resampled, const Photometric& p) {
    return level.templ.depth() == CV_16U ? bulkDeviationAs<ushort>(level, resampled, p)
                                         : bulkDeviationAs<float>(level, resampled, p);
}

}  // namespace

double edgeTaperWidth(const Level& level) {
    return std::max(1.0, kEdgeTaperFraction * std::min(level.templ.cols, level.templ.rows));
}

Photometric fitPhotometric(const PhotometricSums& r) {
    Photometric p;
    const double variance = r.stt - r.st * r.st / std::max(r.n, 1.0);
    if (r.n < 2 || variance <= 0) return p;
    p.gain = (r.str - r.st * r.sr / r.n) / variance;
    p.offset = (r.sr - p.gain * r.st) / r.n + r.centre * (1.0 - p.gain);
    return p;
}

double residualRms(const PhotometricSums& r, const Photometric& p) {
    if (r.n < 1) return 0.0;
    const double g = p.gain, o = p.offset - r.centre * (1.0 - g);  // the offset between centred values
    const double squares = r.srr - 2 * g * r.str - 2 * o * r.sr + g * g * r.stt + 2 * g * o * r.st + r.n * o * o;
    return std::sqrt(std::max(0.0, squares) / r.n);
}

template <class Buffer, class M>
double robustLimit(const Level&, const Buffer& resampled, const Photometric& p, const M&) {
    return kHuberFactor * residualRms(resampled.sums, p);
}

template double robustLimit(const Level&, const Resampled&, const Photometric&, const Model&);
template double robustLimit(const Level&, const TurnedResampled&, const Photometric&, const TurnedModel&);

double robustLimit(const Level& level, const TurnedResampled& resampled, const Photometric& p, const AffineModel&) {
    return std::max(kFinestHuberDeviations * bulkDeviation(level, resampled, p),
                    kFinestHuberFloor * residualRms(resampled.sums, p));
}

}  // namespace stackalign::refinement
