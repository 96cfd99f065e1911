// SPDX-License-Identifier: Apache-2.0
#include "residual_drift.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>

namespace benchsupport {
namespace {

constexpr int kMeasureWidth = 1024;    // the residual is measured on frames at most this wide
// Two runs' outputs are compared at up to full size: halved, the correlation of two outputs
// that differ by no motion at all (one moved exactly with its frame) reported up to 0.033 px on
// pcb-breathing, at full size up to 0.020.
constexpr int kOutputMeasureWidth = 4096;
constexpr int kReferenceWidth = 1536;  // the reference aligner works on frames at most this wide
constexpr int kLevels = 3;             // coarse to fine, halving
constexpr double kMarginFraction = 0.02;
constexpr int kMarginPixels = 8;
constexpr int kIterations = 60;
constexpr double kEpsilon = 1e-6;
constexpr int kGaussianSize = 5;

cv::Mat greyFloat(const cv::Mat& image, cv::Rect area, double scale) {
    cv::Mat grey, small, out;
    if (image.channels() == 3)
        cv::cvtColor(image(area), grey, cv::COLOR_BGR2GRAY);
    else
        grey = image(area);
    cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
    small.convertTo(out, CV_32F);
    return out;
}

// Affine map of template pixels onto input pixels, at the scale of the images given; false
// when the correlation does not converge.
bool measureAffine(const cv::Mat& templ, const cv::Mat& input, cv::Matx23d& warp) {
    std::vector<cv::Mat> templates{templ}, inputs{input};
    for (int l = 1; l < kLevels; ++l) {
        cv::Mat t, i;
        cv::pyrDown(templates.back(), t);
        cv::pyrDown(inputs.back(), i);
        templates.push_back(t);
        inputs.push_back(i);
    }
    cv::Mat w = cv::Mat::eye(2, 3, CV_32F);
    try {
        for (int l = kLevels - 1; l >= 0; --l) {
            cv::findTransformECC(templates[l], inputs[l], w, cv::MOTION_AFFINE,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, kIterations, kEpsilon),
                                 cv::noArray(), kGaussianSize);
            if (l > 0) {
                w.at<float>(0, 2) *= 2;
                w.at<float>(1, 2) *= 2;
            }
        }
    } catch (const cv::Exception&) {
        return false;
    }
    warp = cv::Matx23d(w);
    return true;
}

cv::Point2d apply(const cv::Matx23d& m, cv::Point2d p) {
    return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

// b after a.
cv::Matx23d compose(const cv::Matx23d& b, const cv::Matx23d& a) {
    const cv::Matx33d a3(a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2), 0, 0, 1);
    const cv::Matx33d b3(b(0, 0), b(0, 1), b(0, 2), b(1, 0), b(1, 1), b(1, 2), 0, 0, 1);
    const cv::Matx33d c = b3 * a3;
    return {c(0, 0), c(0, 1), c(0, 2), c(1, 0), c(1, 1), c(1, 2)};
}

// A map measured between crops at origin, resized by scale, as a map in frame-0 pixels:
// x -> A (x - origin) + b / scale + origin.
cv::Matx23d inFramePixels(const cv::Matx23d& warp, cv::Point2d origin, double scale) {
    const cv::Matx21d shift = cv::Matx22d(warp(0, 0), warp(0, 1), warp(1, 0), warp(1, 1)) * cv::Matx21d(-origin.x, -origin.y);
    return {warp(0, 0), warp(0, 1), shift(0) + warp(0, 2) / scale + origin.x,
            warp(1, 0), warp(1, 1), shift(1) + warp(1, 2) / scale + origin.y};
}

double cornerMotion(const cv::Matx23d& m, cv::Size frame) {
    double largest = 0.0;
    for (double x : {0.0, frame.width - 1.0})
        for (double y : {0.0, frame.height - 1.0})
            largest = std::max(largest, cv::norm(apply(m, {x, y}) - cv::Point2d(x, y)));
    return largest;
}

// The scale and shift closest to an affine map over the frame (least squares over its area):
// about the centre c, the scale averages the two axes' stretch weighted by the frame's extent.
cv::Matx23d scaleShiftPart(const cv::Matx23d& m, cv::Size frame) {
    const double wx = frame.width * static_cast<double>(frame.width), wy = frame.height * static_cast<double>(frame.height);
    const double s = (m(0, 0) * wx + m(1, 1) * wy) / (wx + wy);
    const cv::Point2d c((frame.width - 1) * 0.5, (frame.height - 1) * 0.5);
    const cv::Point2d mc = apply(m, c);
    return {s, 0.0, mc.x - s * c.x, 0.0, s, mc.y - s * c.y};
}

}  // namespace

cv::Rect commonArea(const std::vector<cv::Mat>& transforms, const std::vector<cv::Size>& sources, cv::Size frame) {
    double left = 0, top = 0, right = frame.width - 1.0, bottom = frame.height - 1.0;
    for (std::size_t k = 0; k < transforms.size(); ++k) {
        const cv::Matx23d t(transforms[k]);
        left = std::max(left, t(0, 2));
        top = std::max(top, t(1, 2));
        right = std::min(right, t(0, 0) * (sources[k].width - 1) + t(0, 2));
        bottom = std::min(bottom, t(1, 1) * (sources[k].height - 1) + t(1, 2));
    }
    const double margin = kMarginFraction * frame.width + kMarginPixels;
    const cv::Rect area(cv::Point(static_cast<int>(std::ceil(left + margin)), static_cast<int>(std::ceil(top + margin))),
                        cv::Point(static_cast<int>(right - margin), static_cast<int>(bottom - margin)));
    return area & cv::Rect(cv::Point(), frame);
}

std::vector<FrameDrift> residualDrift(const std::vector<cv::Mat>& aligned, const std::vector<cv::Mat>& transforms,
                                      const std::vector<cv::Size>& sourceSizes) {
    std::vector<FrameDrift> drifts(aligned.size());
    if (aligned.empty()) return drifts;
    drifts[0].measured = true;
    const cv::Size frame = aligned[0].size();
    const cv::Rect area = commonArea(transforms, sourceSizes, frame);
    if (area.width < 64 || area.height < 64) return drifts;
    const double scale = std::min(1.0, static_cast<double>(kMeasureWidth) / area.width);
    // Crop pixel c at this scale is frame-0 pixel c / scale + origin.
    const cv::Point2d origin(area.x, area.y);
    cv::Matx23d toFrameZero(1, 0, 0, 0, 1, 0), toFrameZeroInModel = toFrameZero;
    cv::Mat previous = greyFloat(aligned[0], area, scale);
    for (std::size_t k = 1; k < aligned.size(); ++k) {
        const cv::Mat current = greyFloat(aligned[k], area, scale);
        cv::Matx23d warp(1, 0, 0, 0, 1, 0);
        drifts[k].measured = measureAffine(previous, current, warp);
        const cv::Matx23d pair = inFramePixels(warp, origin, scale);
        toFrameZero = compose(pair, toFrameZero);
        drifts[k].pairResidual = cornerMotion(pair, frame);
        drifts[k].drift = cornerMotion(toFrameZero, frame);
        const cv::Matx23d inModel = scaleShiftPart(pair, frame);
        toFrameZeroInModel = compose(inModel, toFrameZeroInModel);
        drifts[k].pairInModel = cornerMotion(inModel, frame);
        drifts[k].driftInModel = cornerMotion(toFrameZeroInModel, frame);
        previous = current;
    }
    return drifts;
}

std::vector<OutputDifference> outputDifferences(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b,
                                                const std::vector<cv::Mat>& transforms,
                                                const std::vector<cv::Size>& sourceSizes) {
    std::vector<OutputDifference> differences(std::min(a.size(), b.size()));
    if (differences.empty()) return differences;
    const cv::Size frame = a[0].size();
    const cv::Rect area = commonArea(transforms, sourceSizes, frame);
    if (area.width < 64 || area.height < 64) return differences;
    const double scale = std::min(1.0, static_cast<double>(kOutputMeasureWidth) / area.width);
    for (std::size_t k = 0; k < differences.size(); ++k) {
        cv::Matx23d warp(1, 0, 0, 0, 1, 0);
        if (!measureAffine(greyFloat(a[k], area, scale), greyFloat(b[k], area, scale), warp)) continue;
        const cv::Matx23d motion = inFramePixels(warp, cv::Point2d(area.x, area.y), scale);
        differences[k] = {cornerMotion(motion, frame), cornerMotion(scaleShiftPart(motion, frame), frame)};
    }
    return differences;
}

}  // namespace benchsupport

namespace benchsupport {

std::vector<cv::Mat> chainedCorrelationTransforms(const std::vector<cv::Mat>& greyFrames, bool scaleAndShiftOnly) {
    std::vector<cv::Mat> transforms;
    if (greyFrames.empty()) return transforms;
    transforms.push_back(cv::Mat::eye(2, 3, CV_32F));
    const cv::Rect whole(cv::Point(), greyFrames[0].size());
    const double scale = std::min(1.0, static_cast<double>(kReferenceWidth) / whole.width);
    cv::Matx23d toFrameZero(1, 0, 0, 0, 1, 0);
    cv::Mat previous = greyFloat(greyFrames[0], whole, scale);
    for (std::size_t k = 1; k < greyFrames.size(); ++k) {
        const cv::Mat current = greyFloat(greyFrames[k], cv::Rect(cv::Point(), greyFrames[k].size()), scale);
        cv::Matx23d warp(1, 0, 0, 0, 1, 0);
        measureAffine(previous, current, warp);  // frame k-1 pixels onto frame k pixels
        warp(0, 2) /= scale;
        warp(1, 2) /= scale;
        cv::Matx23d back;
        cv::invertAffineTransform(warp, back);
        if (scaleAndShiftOnly) back = scaleShiftPart(back, greyFrames[k].size());
        toFrameZero = compose(toFrameZero, back);
        transforms.push_back(cv::Mat(cv::Matx23f(toFrameZero)).clone());
        previous = current;
    }
    return transforms;
}

}  // namespace benchsupport
