// SPDX-License-Identifier: Apache-2.0
// The algebra of the refinement's models: composing a step, its length, the levels' pixels, the
// narrower models closest to an affine map, and the pair transforms they come from and give.
#include "refinement_models.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace stackalign::refinement {

// Applies the inverse of the step W(q) = (1 + ds)(q - c) + c + dt after the model.
Model composeInverseStep(const Model& model, const double step[3], double cx, double cy) {
    const double k = 1.0 / (1.0 + step[0]);
    Model next;
    next.s = model.s * k;
    next.tx = model.tx + model.s * (cx - (cx + step[1]) * k);
    next.ty = model.ty + model.s * (cy - (cy + step[2]) * k);
    return next;
}

bool isFinite(const Model& m) { return std::isfinite(m.s) && std::isfinite(m.tx) && std::isfinite(m.ty); }

// Pixels moved at the reach from the centre by a step.
double stepLength(const cv::Vec3d& step, double reach) { return std::abs(step[0]) * reach + std::hypot(step[1], step[2]); }

// The model on a level whose pixels are `factor` of the finest level's.
Model onLevel(const Model& m, double factor) { return {m.s, m.tx * factor, m.ty * factor}; }
Model fromLevel(const Model& m, double factor) { return {m.s, m.tx / factor, m.ty / factor}; }

AffineModel affineOf(const Model& m) { return {m.s, 0.0, 0.0, m.s, m.tx, m.ty}; }
AffineModel affineOf(const TurnedModel& m) { return {m.a, -m.b, m.b, m.a, m.tx, m.ty}; }

// After the model, the inverse of the step: with the linear parts as complex numbers
// (a + ib, and z = 1 + da + i db), A' = A / z and t' = t + A (c - (c + dt) / z).
TurnedModel composeInverseStep(const TurnedModel& model, const double step[4], double cx, double cy) {
    using Complex = std::complex<double>;
    const Complex linear(model.a, model.b), z(1.0 + step[0], step[1]), centre(cx, cy), shift(step[2], step[3]);
    const Complex next = linear / z;
    const Complex nextShift = Complex(model.tx, model.ty) + linear * (centre - (centre + shift) / z);
    return {next.real(), next.imag(), nextShift.real(), nextShift.imag()};
}

bool isFinite(const TurnedModel& m) {
    return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.tx) && std::isfinite(m.ty);
}

double stepLength(const cv::Vec4d& step, double reach) {
    return std::hypot(step[0], step[1]) * reach + std::hypot(step[2], step[3]);
}

TurnedModel onLevel(const TurnedModel& m, double factor) { return {m.a, m.b, m.tx * factor, m.ty * factor}; }
TurnedModel fromLevel(const TurnedModel& m, double factor) { return {m.a, m.b, m.tx / factor, m.ty / factor}; }

// After the model, the inverse of the step: A' = A (I + D)^-1, t' = t + A (c - (I + D)^-1 (c + d)).
AffineModel composeInverseStep(const AffineModel& m, const double step[6], double cx, double cy) {
    const cv::Matx22d linear(m.a00, m.a01, m.a10, m.a11);
    const cv::Matx22d inverse = cv::Matx22d(1.0 + step[0], step[1], step[2], 1.0 + step[3]).inv();
    const cv::Matx22d next = linear * inverse;
    const cv::Vec2d centre(cx, cy);
    const cv::Vec2d shift = cv::Vec2d(m.tx, m.ty) + linear * (centre - inverse * cv::Vec2d(cx + step[4], cy + step[5]));
    return {next(0, 0), next(0, 1), next(1, 0), next(1, 1), shift[0], shift[1]};
}

bool isFinite(const AffineModel& m) {
    return std::isfinite(m.a00) && std::isfinite(m.a01) && std::isfinite(m.a10) && std::isfinite(m.a11) &&
           std::isfinite(m.tx) && std::isfinite(m.ty);
}

double stepLength(const cv::Vec<double, 6>& step, double reach) {
    const double linear = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2] + step[3] * step[3]);
    return linear * reach + std::hypot(step[4], step[5]);
}

namespace {

// The scale and shift, and the similarity, closest to an affine map over a frame of this size:
// least squares over the frame's area, about its centre c, where the map moves c exactly. Across
// the frame the axes weigh with the squares of its sides. Weighted by the image content instead,
// as a fit of the narrower model itself would be, the part of a photographed pair's motion that
// no scale and shift describes (parts of the scene at different depths stretch one axis more,
// or shear it) moves the scale by the content's layout: by up to a pixel per pair at the corners.
struct FrameWeights {
    double x, y, cx, cy;
};

FrameWeights frameWeights(cv::Size frame) {
    const double w = frame.width, h = frame.height;
    return {w * w / (w * w + h * h), h * h / (w * w + h * h), (w - 1) * 0.5, (h - 1) * 0.5};
}

}  // namespace

Model closestModel(const AffineModel& m, cv::Size frame, const Model&) {
    const FrameWeights f = frameWeights(frame);
    const double s = f.x * m.a00 + f.y * m.a11;
    const double mx = m.a00 * f.cx + m.a01 * f.cy + m.tx, my = m.a10 * f.cx + m.a11 * f.cy + m.ty;
    return {s, mx - s * f.cx, my - s * f.cy};
}

TurnedModel closestModel(const AffineModel& m, cv::Size frame, const TurnedModel&) {
    const FrameWeights f = frameWeights(frame);
    const double a = f.x * m.a00 + f.y * m.a11, b = f.x * m.a10 - f.y * m.a01;
    const double mx = m.a00 * f.cx + m.a01 * f.cy + m.tx, my = m.a10 * f.cx + m.a11 * f.cy + m.ty;
    return {a, b, mx - (a * f.cx - b * f.cy), my - (b * f.cx + a * f.cy)};
}

Model closestShift(const AffineModel& m, cv::Size frame) {
    const FrameWeights f = frameWeights(frame);
    return {1.0, m.a00 * f.cx + m.a01 * f.cy + m.tx - f.cx, m.a10 * f.cx + m.a11 * f.cy + m.ty - f.cy};
}

// Largest distance at the template's corners between the maps of two models.
double cornerDistance(const Model& a, const Model& b, cv::Size size) {
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0})
            largest = std::max(largest, std::hypot((a.s - b.s) * x + a.tx - b.tx, (a.s - b.s) * y + a.ty - b.ty));
    return largest;
}

// Largest distance at the template's corners between the maps of two turned models.
double cornerDistance(const TurnedModel& m, const TurnedModel& n, cv::Size size) {
    const double da = m.a - n.a, db = m.b - n.b;
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0})
            largest = std::max(largest, std::hypot(da * x - db * y + m.tx - n.tx, db * x + da * y + m.ty - n.ty));
    return largest;
}

Model modelOf(const cv::Mat& pair) { return {pair.at<float>(0, 0), pair.at<float>(0, 2), pair.at<float>(1, 2)}; }

TurnedModel turnedModelOf(const cv::Mat& pair) {
    return {pair.at<float>(0, 0), pair.at<float>(1, 0), pair.at<float>(0, 2), pair.at<float>(1, 2)};
}

cv::Mat transformOf(const Model& model) {
    cv::Mat pair = cv::Mat::zeros(2, 3, CV_32F);
    pair.at<float>(0, 0) = pair.at<float>(1, 1) = static_cast<float>(model.s);
    pair.at<float>(0, 2) = static_cast<float>(model.tx);
    pair.at<float>(1, 2) = static_cast<float>(model.ty);
    return pair;
}

// As a scale and a shift, with the turn's terms off the diagonal.
cv::Mat transformOf(const TurnedModel& model) {
    cv::Mat pair = transformOf(Model{model.a, model.tx, model.ty});
    pair.at<float>(1, 0) = static_cast<float>(model.b);
    pair.at<float>(0, 1) = static_cast<float>(-model.b);
    return pair;
}

}  // namespace stackalign::refinement
