// SPDX-License-Identifier: Apache-2.0
// The earlier image resampled where a model puts the template's pixels, over those that read
// inside it: bilinearly for a scale and a shift (a rectangle) and on the coarser levels, from the
// cubic spline on the finest, with the sums the photometric fit needs over them.
#pragma once

#include "refinement_models.h"
#include "refinement_pyramid.h"
#include "robust_weights.h"

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign::refinement {

// The image resampled at the model's positions (bilinear, exact positions) over the template
// pixels where the model reads inside the image, away from the template's border: a rectangle,
// since the model is a scale and a shift. Also the sums over it that the photometric fit needs.
// The buffer is kept between iterations.
struct Resampled {
    cv::Mat values;
    cv::Rect area;
    PhotometricSums sums;
};

// The image resampled at a turned or affine model's positions. The template pixels that read
// inside the image are no longer a rectangle but, along each row, one run (positions move
// linearly along a row): runs[y] holds it, empty for rows outside the template's inner part.
struct TurnedResampled {
    cv::Mat values;
    std::vector<cv::Range> runs;
    PhotometricSums sums;
};

void resample(const Level& level, const Model& model, Resampled& out);
void resample(const Level& level, const AffineModel& model, TurnedResampled& out);
void resample(const Level& level, const TurnedModel& model, TurnedResampled& out);

// The rows of a turned or affine resampling that hold a run: from the first to one past the last.
cv::Range usedLines(const TurnedResampled& resampled);

}  // namespace stackalign::refinement
