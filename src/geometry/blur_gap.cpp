// SPDX-License-Identifier: Apache-2.0
#include "blur_gap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace stackalign {
namespace {

// The reduced copies the gap is measured on: the long side at most this (a whole factor).
constexpr int kAnalysisSide = 400;
// The coarse structure whose contrast both frames keep: a Gaussian of this share of the short
// side (75 pixels of a frame 1200 high).
constexpr double kCoarseShare = 1.0 / 16.0;
// Grey levels: a frame whose coarse structure varies less than this shows none.
constexpr double kLeastContrast = 1.0;
// The blurs the sharper frame is taken through (reduced pixels): from the first, each the one
// before times the ratio, up to the coarse structure's.
constexpr double kFirstBlur = 0.5;
constexpr double kBlurRatio = 1.41421356237;

// The mean squared gradient (grey levels per pixel).
double gradientEnergy(const cv::Mat& image) {
    constexpr double kSobelScale = 0.125;  // the 3x3 Sobel filter weighs a unit slope 8
    cv::Mat gx, gy;
    cv::Sobel(image, gx, CV_32F, 1, 0, 3, kSobelScale, 0.0, cv::BORDER_REFLECT_101);
    cv::Sobel(image, gy, CV_32F, 0, 1, 3, kSobelScale, 0.0, cv::BORDER_REFLECT_101);
    return cv::mean(gx.mul(gx) + gy.mul(gy))[0];
}

double coarseContrast(const cv::Mat& image, double coarse) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(blurredBy(image, coarse), mean, deviation);
    return deviation[0];
}

}  // namespace

cv::Mat blurredBy(const cv::Mat& image, double sigma) {
    cv::Mat out;
    cv::GaussianBlur(image, out, cv::Size(), sigma, 0.0, cv::BORDER_REFLECT_101);
    return out;
}

double coarseStructure(cv::Size earlier, cv::Size later) {
    return kCoarseShare * std::min({earlier.width, earlier.height, later.width, later.height});
}

cv::Mat reducedBy(const cv::Mat& grey, int factor) {
    cv::Mat single;
    grey.convertTo(single, CV_32F);
    if (factor <= 1) return single;
    const cv::Size size(std::max(1, static_cast<int>(std::lround(static_cast<double>(grey.cols) / factor))),
                        std::max(1, static_cast<int>(std::lround(static_cast<double>(grey.rows) / factor))));
    cv::Mat reduced;
    cv::resize(single, reduced, size, 0.0, 0.0, cv::INTER_AREA);
    return reduced;
}

// Blurs compose: the sharper frame is blurred step by step, and the blur that reaches the
// target is interpolated between the two steps around it, its square linearly in the logarithm
// of the energy (as a single frequency's energy falls under a Gaussian).
std::optional<double> matchingBlur(const cv::Mat& sharper, const cv::Mat& blurrier, double coarse) {
    const double sharperContrast = coarseContrast(sharper, coarse);
    const double blurrierContrast = coarseContrast(blurrier, coarse);
    if (sharperContrast < kLeastContrast || blurrierContrast < kLeastContrast) return std::nullopt;
    const double target = gradientEnergy(blurrier) / (blurrierContrast * blurrierContrast);
    const double norm = sharperContrast * sharperContrast;
    double before = gradientEnergy(sharper) / norm;
    if (!(target > 0.0) || before <= target) return 0.0;
    double beforeSigma = 0.0;
    cv::Mat current = sharper;
    for (double sigma = kFirstBlur; sigma <= coarse; sigma *= kBlurRatio) {
        current = blurredBy(current, std::sqrt(sigma * sigma - beforeSigma * beforeSigma));
        const double energy = gradientEnergy(current) / norm;
        if (energy <= target) {
            const double t = std::log(before / target) / std::log(before / std::max(energy, 1e-300));
            return std::sqrt(beforeSigma * beforeSigma + t * (sigma * sigma - beforeSigma * beforeSigma));
        }
        before = energy;
        beforeSigma = sigma;
    }
    return std::nullopt;
}

std::optional<BlurGap> blurGap(const cv::Mat& earlier, const cv::Mat& later) {
    const int longest = std::max({earlier.cols, earlier.rows, later.cols, later.rows});
    const int factor = std::max(1, (longest + kAnalysisSide - 1) / kAnalysisSide);
    const cv::Mat e = reducedBy(earlier, factor), l = reducedBy(later, factor);
    const double coarse = coarseStructure(earlier.size(), later.size()) / factor;
    const std::optional<double> laterBlurrier = matchingBlur(e, l, coarse);
    const std::optional<double> earlierBlurrier = matchingBlur(l, e, coarse);
    if (!laterBlurrier || !earlierBlurrier) return std::nullopt;
    if (*earlierBlurrier > *laterBlurrier) return BlurGap{true, *earlierBlurrier * factor};
    return BlurGap{false, *laterBlurrier * factor};
}

}  // namespace stackalign
