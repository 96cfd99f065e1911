// SPDX-License-Identifier: Apache-2.0
#include "pair_agreement.h"

#include "pair_transforms.h"
#include "warping.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace stackalign {
namespace {

constexpr int kAgreementSide = 800;      // longest side of the reduced images, at most
constexpr int kLeastReducedSide = 100;   // shortest side of the reduced images, at least
constexpr double kFineSigma = 1.0;       // band-pass: difference of two blurs, reduced pixels
constexpr double kCoarseSigma = 3.0;
constexpr int kMinOverlapSide = 24;      // reduced pixels
constexpr double kMinAgreement = 0.2;
// A model stands out when it beats the same model displaced by this many reduced pixels, in
// every direction, by a clear margin. Defocus leaves mostly coarse structure, which correlates
// over several pixels, and structure that runs in one direction correlates far along it.
constexpr int kPeakDisplacement = 8;
constexpr double kPeakMargin = 0.1;
// Reduced pixels next to a mask's outside whose bands the band-pass carries what lies outside
// into (its coarse blur's kernel reaches four deviations), with the pixel more that the later
// image's resampling reads, and which are left out with it.
constexpr int kBandReach = static_cast<int>(4 * kCoarseSigma) + 1;
constexpr double kWhollyInside = 254.5;  // of a mask's levels, averaged over a reduced pixel

// The working image's mask on the reduced bands: their pixels wholly inside, less kBandReach.
cv::Mat bandsMask(const cv::Mat& mask, cv::Size bands) {
    cv::Mat reduced;
    cv::resize(mask, reduced, bands, 0.0, 0.0, cv::INTER_AREA);
    cv::threshold(reduced, reduced, kWhollyInside, 255, cv::THRESH_BINARY);
    cv::erode(reduced, reduced, cv::getStructuringElement(cv::MORPH_RECT, {2 * kBandReach + 1, 2 * kBandReach + 1}));
    return reduced;
}

}  // namespace

// One over a whole number: reducing by a whole factor is many times quicker than by any other.
// A frame far wider than tall (or taller than wide) is reduced only as far as its short side
// allows, so that its reduced copies leave room for the overlap and the displaced models.
double agreementFactorFor(cv::Size workingSize) {
    const int longest = std::max(workingSize.width, workingSize.height);
    const int shortest = std::min(workingSize.width, workingSize.height);
    const int forLongest = (longest + kAgreementSide - 1) / kAgreementSide;
    return 1.0 / std::max(1, std::min(forLongest, shortest / kLeastReducedSide));
}

AgreementImage agreementImage(const cv::Mat& greyWorking, double factor, const cv::Mat& mask) {
    cv::Mat reduced, fine, coarse;
    if (factor < 1.0) {
        // At least a pixel across, even for a sliver of a frame (which agrees with nothing).
        const cv::Size size(std::max(1, static_cast<int>(std::lround(greyWorking.cols * factor))),
                            std::max(1, static_cast<int>(std::lround(greyWorking.rows * factor))));
        cv::resize(greyWorking, reduced, size, 0.0, 0.0, cv::INTER_AREA);
    } else {
        reduced = greyWorking;
    }
    reduced.convertTo(reduced, CV_32F);
    cv::GaussianBlur(reduced, fine, cv::Size(), kFineSigma);
    cv::GaussianBlur(reduced, coarse, cv::Size(), kCoarseSigma);
    return {fine - coarse, factor, mask.empty() ? cv::Mat() : bandsMask(mask, reduced.size())};
}

namespace {

// The earlier image's bands over the part that the later one covers under pair, and the later
// image's bands resampled there; nothing when that part is too small. With masks, the earlier
// image's over that part and the later image's resampled there (CV_32F, 1 inside, 0 outside).
struct Overlap {
    cv::Mat reference, resampled;
    cv::Mat referenceMask, resampledMask;
};

// A mask as weights of 1 and 0 over part of it (all 1 for no mask).
cv::Mat weightsOf(const cv::Mat& mask, const cv::Rect& part) {
    cv::Mat weights(part.size(), CV_32F, cv::Scalar(1.0));
    if (!mask.empty()) mask(part).convertTo(weights, CV_32F, 1.0 / 255.0);
    return weights;
}

// Earlier pixels whose partner lies inside the later image, one pixel clear of its border: for
// a model that turns, an axis-aligned rectangle inside the turned border, each side bounded by
// the inner of the two corners on that side (a little short of the largest).
cv::Rect overlapRectangle(const cv::Matx23d& model, cv::Size later, cv::Size earlier) {
    const auto at = [&](double x, double y) {
        return cv::Point2d(model(0, 0) * x + model(0, 1) * y + model(0, 2), model(1, 0) * x + model(1, 1) * y + model(1, 2));
    };
    const double right = later.width - 2, bottom = later.height - 2;
    const cv::Point2d topLeft = at(1, 1), topRight = at(right, 1), bottomLeft = at(1, bottom),
                      bottomRight = at(right, bottom);
    const cv::Point2d first(std::max(topLeft.x, bottomLeft.x), std::max(topLeft.y, topRight.y));
    const cv::Point2d last(std::min(topRight.x, bottomRight.x), std::min(bottomLeft.y, bottomRight.y));
    return cv::Rect(cv::Point(static_cast<int>(std::ceil(first.x)), static_cast<int>(std::ceil(first.y))),
                    cv::Point(static_cast<int>(std::floor(last.x)) + 1, static_cast<int>(std::floor(last.y)) + 1)) &
           cv::Rect(cv::Point(), earlier);
}

// The map from overlap pixels to the later image's pixels: the overlap's origin added, then
// the model inverted (for a scale and a shift, by the scale's reciprocal).
cv::Matx23d overlapToLater(const cv::Matx23d& model, cv::Point origin) {
    if (model(1, 0) == 0.0) {
        const double s = model(0, 0);
        return {1.0 / s, 0.0, (origin.x - model(0, 2)) / s, 0.0, 1.0 / s, (origin.y - model(1, 2)) / s};
    }
    cv::Matx23d back;
    cv::invertAffineTransform(model, back);
    back(0, 2) += back(0, 0) * origin.x + back(0, 1) * origin.y;
    back(1, 2) += back(1, 0) * origin.x + back(1, 1) * origin.y;
    return back;
}

std::optional<Overlap> overlapOf(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair) {
    const cv::Matx23d model = resizedPair(pair, earlier.factor);
    const cv::Rect overlap = overlapRectangle(model, later.bands.size(), earlier.bands.size());
    if (overlap.width < kMinOverlapSide || overlap.height < kMinOverlapSide) return std::nullopt;
    Overlap o;
    o.reference = earlier.bands(overlap);
    const cv::Matx23d back = overlapToLater(model, overlap.tl());
    warpAffineAnySize(later.bands, o.resampled, back, overlap.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                      cv::BORDER_REPLICATE);
    if (earlier.mask.empty() && later.mask.empty()) return o;
    o.referenceMask = weightsOf(earlier.mask, overlap);
    warpAffineAnySize(weightsOf(later.mask, cv::Rect({}, later.bands.size())), o.resampledMask, back, overlap.size(),
                      cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    return o;
}

struct Statistics {
    double mean = 0.0, deviation = 0.0;
};

Statistics statisticsOf(const cv::Mat& image) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(image, mean, deviation);
    return {mean[0], deviation[0]};
}

// Normalised correlation of two single-precision images of one size; 0 when either has no
// contrast. b's sums and the cross sum are taken in one pass, in single precision along a row.
double correlation(const cv::Mat& a, const Statistics& statsA, const cv::Mat& b) {
    if (statsA.deviation <= 1e-6) return 0.0;
    double sumB = 0.0, sumBB = 0.0, sumAB = 0.0;
    for (int y = 0; y < a.rows; ++y) {
        const float* pa = a.ptr<float>(y);
        const float* pb = b.ptr<float>(y);
        float rowB = 0.0f, rowBB = 0.0f, rowAB = 0.0f;
#pragma omp simd reduction(+ : rowB, rowBB, rowAB)
        for (int x = 0; x < a.cols; ++x) {
            rowB += pb[x];
            rowBB += pb[x] * pb[x];
            rowAB += pa[x] * pb[x];
        }
        sumB += rowB;
        sumBB += rowBB;
        sumAB += rowAB;
    }
    const double n = static_cast<double>(a.total());
    const double meanB = sumB / n;
    const double deviationB = std::sqrt(std::max(0.0, sumBB / n - meanB * meanB));
    if (deviationB <= 1e-6) return 0.0;
    return (sumAB / n - statsA.mean * meanB) / (statsA.deviation * deviationB);
}

// The normalised correlation of a and b over the pixels where both weights are 1; 0 when fewer
// than a minimal overlap's worth of them are, or either side has no contrast there.
double maskedCorrelation(const cv::Mat& a, const cv::Mat& aMask, const cv::Mat& b, const cv::Mat& bMask) {
    double n = 0.0, sumA = 0.0, sumB = 0.0, sumAA = 0.0, sumBB = 0.0, sumAB = 0.0;
    for (int y = 0; y < a.rows; ++y) {
        const float *pa = a.ptr<float>(y), *pb = b.ptr<float>(y);
        const float *wa = aMask.ptr<float>(y), *wb = bMask.ptr<float>(y);
        for (int x = 0; x < a.cols; ++x) {
            const double w = wa[x] * wb[x];
            n += w, sumA += w * pa[x], sumB += w * pb[x];
            sumAA += w * pa[x] * pa[x], sumBB += w * pb[x] * pb[x], sumAB += w * pa[x] * pb[x];
        }
    }
    if (n < kMinOverlapSide * kMinOverlapSide) return 0.0;
    const double meanA = sumA / n, meanB = sumB / n;
    const double deviationA = std::sqrt(std::max(0.0, sumAA / n - meanA * meanA));
    const double deviationB = std::sqrt(std::max(0.0, sumBB / n - meanB * meanB));
    if (deviationA <= 1e-6 || deviationB <= 1e-6) return 0.0;
    return (sumAB / n - meanA * meanB) / (deviationA * deviationB);
}

// The agreement over the whole overlap.
double agreementOver(const Overlap& o) {
    if (!o.referenceMask.empty()) return maskedCorrelation(o.reference, o.referenceMask, o.resampled, o.resampledMask);
    return correlation(o.reference, statisticsOf(o.reference), o.resampled);
}

// The model displaced by d reads, at earlier pixel p, what the model reads at p - d: one
// resampling serves every displacement, compared over the part of the overlap they all share.
bool standsOut(const Overlap& o) {
    const int d = kPeakDisplacement;
    if (o.reference.cols < kMinOverlapSide + 2 * d || o.reference.rows < kMinOverlapSide + 2 * d) return false;
    const cv::Rect inner(d, d, o.reference.cols - 2 * d, o.reference.rows - 2 * d);
    const cv::Mat reference = o.reference(inner);
    const Statistics stats = statisticsOf(reference);
    const bool masked = !o.referenceMask.empty();
    const auto displacedBy = [&](cv::Point shift) {
        if (masked)
            return maskedCorrelation(reference, o.referenceMask(inner), o.resampled(inner - shift),
                                     o.resampledMask(inner - shift));
        return correlation(reference, stats, o.resampled(inner - shift));
    };
    const double atModel = displacedBy({0, 0});
    if (!(atModel >= kMinAgreement)) return false;
    for (const cv::Point shift : {cv::Point(d, 0), cv::Point(-d, 0), cv::Point(0, d), cv::Point(0, -d)})
        if (displacedBy(shift) + kPeakMargin > atModel) return false;
    return true;
}

}  // namespace

double agreement(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair) {
    const std::optional<Overlap> o = overlapOf(earlier, later, pair);
    return o ? agreementOver(*o) : 0.0;
}

bool isConvincing(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair) {
    const std::optional<Overlap> o = overlapOf(earlier, later, pair);
    return o && standsOut(*o);
}

std::optional<double> convincingAgreement(const AgreementImage& earlier, const AgreementImage& later,
                                          const cv::Mat& pair) {
    const std::optional<Overlap> o = overlapOf(earlier, later, pair);
    if (!o || !standsOut(*o)) return std::nullopt;
    return agreementOver(*o);
}

}  // namespace stackalign
