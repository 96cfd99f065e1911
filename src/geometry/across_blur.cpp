// SPDX-License-Identifier: Apache-2.0
#include "across_blur.h"

#include "blur_gap.h"
#include "coarse_motion.h"
#include "direct_refinement.h"
#include "pair_agreement.h"
#include "pair_transforms.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace stackalign {
namespace {

// A blur gap of this many pixels of the agreement images is heavy: their bands (1 to 3 pixels)
// have lost most of their contrast in the blurrier frame.
constexpr double kHeavyBlur = 2.0;
// The frames are reduced by the whole factor that leaves the blur gap this many pixels wide, or
// their long side at most kFitSide pixels (detail finer than the blur gap is gone anyway), but no
// further than leaves kLeastFitSide pixels on the short side (the search over scales halves them
// again).
constexpr double kBlurAtFitLevel = 3.0;
constexpr int kFitSide = 400;
constexpr int kLeastFitSide = 96;
// The bands the agreement is measured in at that level: the difference of two Gaussians of these
// shares of the blur.
constexpr double kFineBand = 0.5;
constexpr double kCoarseBand = 2.0;
// The images equally blurred must agree at least this well under the fit.
constexpr double kLeastAgreement = 0.5;
// The displacements tried (working pixels at the corners): from the first share of the blur gap,
// each the one before times the ratio, up to the whole gap. A model displaced by one of them
// must leave the images disagreeing (1 - agreement) at least kDisagreementGrowth times as much
// as the fit, and by kLeastGrowth more.
constexpr double kFirstDisplacement = 0.125;
constexpr double kDisplacementRatio = 1.189207115;  // 2^(1/4)
constexpr double kDisagreementGrowth = 2.0;
constexpr double kLeastGrowth = 0.005;

cv::Mat asPair(const cv::Matx23d& m) {
    return cv::Mat(cv::Matx23f(static_cast<float>(m(0, 0)), static_cast<float>(m(0, 1)), static_cast<float>(m(0, 2)),
                               static_cast<float>(m(1, 0)), static_cast<float>(m(1, 1)), static_cast<float>(m(1, 2))),
                   true);
}

// The pair with the earlier image's point displaced by d.
cv::Mat displaced(const cv::Mat& pair, cv::Point2d d) {
    cv::Mat out = pair.clone();
    out.at<float>(0, 2) += static_cast<float>(d.x);
    out.at<float>(1, 2) += static_cast<float>(d.y);
    return out;
}

// The pair after the later image is scaled by s about its centre.
cv::Mat scaledAboutCentre(const cv::Mat& pair, double s, cv::Size later) {
    const cv::Matx23d m{cv::Mat_<double>(pair)};
    const cv::Point2d c((later.width - 1) * 0.5, (later.height - 1) * 0.5);
    const double ox = c.x * (1.0 - s), oy = c.y * (1.0 - s);
    return asPair({m(0, 0) * s, m(0, 1) * s, m(0, 0) * ox + m(0, 1) * oy + m(0, 2),  //
                   m(1, 0) * s, m(1, 1) * s, m(1, 0) * ox + m(1, 1) * oy + m(1, 2)});
}

// The two frames at the fit's level: reduced alike, the sharper one blurred to the other's blur,
// and their bands for the agreement.
struct BlurredLevel {
    cv::Mat earlier, later;
    AgreementImage earlierBands, laterBands;
};

std::optional<BlurredLevel> blurredLevel(const cv::Mat& earlier, const cv::Mat& later, const BlurGap& gap) {
    const int shortest = std::min({earlier.cols, earlier.rows, later.cols, later.rows});
    const int longest = std::max({earlier.cols, earlier.rows, later.cols, later.rows});
    const int wanted = std::max(static_cast<int>(gap.sigma / kBlurAtFitLevel), (longest + kFitSide - 1) / kFitSide);
    const int factor = std::clamp(wanted, 1, std::max(1, shortest / kLeastFitSide));
    BlurredLevel level{reducedBy(earlier, factor), reducedBy(later, factor), {}, {}};
    cv::Mat& sharper = gap.earlierBlurrier ? level.later : level.earlier;
    const cv::Mat& blurrier = gap.earlierBlurrier ? level.earlier : level.later;
    const std::optional<double> blur =
        matchingBlur(sharper, blurrier, coarseStructure(earlier.size(), later.size()) / factor);
    if (!blur) return std::nullopt;
    if (*blur > 0.0) sharper = blurredBy(sharper, *blur);
    const double width = gap.sigma / factor;
    for (const auto& [image, bands] : {std::pair{&level.earlier, &level.earlierBands}, {&level.later, &level.laterBands}})
        *bands = {blurredBy(*image, kFineBand * width) - blurredBy(*image, kCoarseBand * width), 1.0 / factor, {}};
    return level;
}

// The least displacement, among the ladder's, that every model `around` makes of it leaves the
// images disagreeing clearly more than the fit does; nothing when none does.
template <class Around>
std::optional<double> leastClearDisplacement(const BlurredLevel& level, const cv::Mat& pair, double gap,
                                             const Around& around) {
    const double fitted = 1.0 - agreement(level.earlierBands, level.laterBands, pair);
    const double enough = std::max(kDisagreementGrowth * fitted, fitted + kLeastGrowth);
    const auto clear = [&](double d) {
        const std::vector<cv::Mat> models = around(d);
        return std::all_of(models.begin(), models.end(), [&](const cv::Mat& m) {
            return 1.0 - agreement(level.earlierBands, level.laterBands, m) >= enough;
        });
    };
    // Where the largest displacement leaves no clear drop, no smaller one does (the images tell
    // nothing here, as between frames of different scenes): one look settles it.
    if (!clear(gap)) return std::nullopt;
    for (double d = kFirstDisplacement * gap; d < gap; d *= kDisplacementRatio)
        if (clear(d)) return d;
    return gap;
}

// How far the fit may lie off at the corners, from the least clear displacements of its shift
// (along either axis) and of its scale (at the corners). Where the agreement falls as the square
// of the displacement, a model whose displacements by d along an axis double the disagreement
// lies within d / (1 + sqrt 2) of the images' optimum along it; along both axes and in the
// scale, those add up at the corners.
std::optional<double> boundOf(const BlurredLevel& level, const cv::Mat& pair, double gap, cv::Size later) {
    const double halfDiagonal = 0.5 * std::hypot(later.width - 1, later.height - 1);
    const std::optional<double> shift = leastClearDisplacement(level, pair, gap, [&](double d) {
        return std::vector<cv::Mat>{displaced(pair, {d, 0}), displaced(pair, {-d, 0}), displaced(pair, {0, d}),
                                    displaced(pair, {0, -d})};
    });
    if (!shift) return std::nullopt;
    const std::optional<double> scale = leastClearDisplacement(level, pair, gap, [&](double d) {
        return std::vector<cv::Mat>{scaledAboutCentre(pair, 1.0 + d / halfDiagonal, later),
                                    scaledAboutCentre(pair, 1.0 - d / halfDiagonal, later)};
    });
    if (!scale) return std::nullopt;
    return (std::sqrt(2.0) * *shift + *scale) / (1.0 + std::sqrt(2.0));
}

}  // namespace

std::optional<BlurredFit> fitAcrossBlur(const cv::Mat& earlier, const cv::Mat& later, double agreementFactor,
                                        MotionModel motion) {
    const std::optional<BlurGap> gap = blurGap(earlier, later);
    if (!gap || gap->sigma * agreementFactor < kHeavyBlur) return std::nullopt;
    const std::optional<BlurredLevel> level = blurredLevel(earlier, later, *gap);
    if (!level) return std::nullopt;
    std::optional<cv::Mat> start = searchScaleShift(level->earlierBands, level->laterBands);
    if (!start) return std::nullopt;
    if (motion == MotionModel::Shift) start = closestShiftPair(*start, later.size());
    const double factor = level->earlierBands.factor;
    const cv::Mat refined =
        refinePair(motion, level->earlier, level->later, asPair(resizedPair(*start, factor)), kWideReach);
    const cv::Mat pair = refined.empty() ? *start : asPair(resizedPair(refined, 1.0 / factor));
    if (!(agreement(level->earlierBands, level->laterBands, pair) >= kLeastAgreement)) return std::nullopt;
    const std::optional<double> bound = boundOf(*level, pair, gap->sigma, later.size());
    if (!bound) return std::nullopt;
    return BlurredFit{pair, *bound, gap->sigma};
}

}  // namespace stackalign
