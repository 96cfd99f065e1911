// SPDX-License-Identifier: Apache-2.0
// The models a refinement fits, in double precision: a scale and a shift, one that also turns
// (a similarity) and an affine map; how a step composes with each and how far it moves, each on
// the levels of a pyramid, the narrower models closest to an affine one, and the pair transforms.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign::refinement {

// p = s * q + t, in double precision while refining.
struct Model {
    double s = 1.0, tx = 0.0, ty = 0.0;
};

// p = A q + t with A = ((a, -b), (b, a)): a model that also turns, in double precision.
struct TurnedModel {
    double a = 1.0, b = 0.0, tx = 0.0, ty = 0.0;
};

// p = A q + t with any A = ((a00, a01), (a10, a11)). The finest level refines this model; the
// pair is the scale and shift, or the similarity, closest to it over the frame.
struct AffineModel {
    double a00 = 1.0, a01 = 0.0, a10 = 0.0, a11 = 1.0, tx = 0.0, ty = 0.0;
};

AffineModel affineOf(const Model& m);
AffineModel affineOf(const TurnedModel& m);

// After the model, the inverse of a step about the centre (cx, cy), of 3, 4 or 6 parameters.
Model composeInverseStep(const Model& model, const double step[3], double cx, double cy);
TurnedModel composeInverseStep(const TurnedModel& model, const double step[4], double cx, double cy);
AffineModel composeInverseStep(const AffineModel& m, const double step[6], double cx, double cy);

bool isFinite(const Model& m);
bool isFinite(const TurnedModel& m);
bool isFinite(const AffineModel& m);

// Pixels moved at the reach from the centre by a step.
double stepLength(const cv::Vec3d& step, double reach);
double stepLength(const cv::Vec4d& step, double reach);
double stepLength(const cv::Vec<double, 6>& step, double reach);

// The model on a level whose pixels are `factor` of the finest level's, and back.
Model onLevel(const Model& m, double factor);
Model fromLevel(const Model& m, double factor);
TurnedModel onLevel(const TurnedModel& m, double factor);
TurnedModel fromLevel(const TurnedModel& m, double factor);

// The scale and shift, or the similarity (chosen by the last argument's type), closest to an
// affine map over a frame of this size.
Model closestModel(const AffineModel& m, cv::Size frame, const Model&);
TurnedModel closestModel(const AffineModel& m, cv::Size frame, const TurnedModel&);
// The shift closest to it, as a scale and shift of scale 1: the motion of the frame's centre.
Model closestShift(const AffineModel& m, cv::Size frame);

// Largest distance at the template's corners between the maps of two models.
double cornerDistance(const Model& a, const Model& b, cv::Size size);
double cornerDistance(const TurnedModel& m, const TurnedModel& n, cv::Size size);

// The models of pair transforms ((s, 0, tx), (0, s, ty)) and ((a, -b, tx), (b, a, ty)), CV_32F,
// and back.
Model modelOf(const cv::Mat& pair);
TurnedModel turnedModelOf(const cv::Mat& pair);
cv::Mat transformOf(const Model& model);
cv::Mat transformOf(const TurnedModel& model);

}  // namespace stackalign::refinement
