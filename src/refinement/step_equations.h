// SPDX-License-Identifier: Apache-2.0
// The equations of one Gauss-Newton step for each model, summed over the resampled pixels with
// their weights: the right-hand side, which vanishes at the optimum, and the matrices that lead
// there (the template's far from it, Newton's near it); and the step they give.
#pragma once

#include "refinement_pyramid.h"
#include "refinement_resampling.h"
#include "robust_weights.h"

#include <opencv2/core.hpp>

namespace stackalign::refinement {

// The normal equations of a step of N parameters.
template <int N>
struct Normal {
    double h[N][N] = {};
    double b[N] = {};
    long count = 0;
};

// Accumulates the weighted equations of the step (ds, dtx, dty) about the centre. Each row is
// summed in single precision (in vector registers), the rows in double precision.
// The right-hand side is the inverse compositional one, sum w Jt e with Jt the template's
// Jacobian: where it vanishes is the optimum. The matrix is how that sum changes with a step,
// sum h Jt^T Jr with Jr the Jacobian of the resampled image (its own differences) and h the
// slope of the robust influence w e (1 within the limit, 0 beyond, where w e stays at the
// limit), not the template's sum w Jt^T Jt: between photographs focused at different depths, or
// noisy ones, the template's gradients hold detail and noise that the resampled image does not
// share, and the residuals beyond the limit sit mostly on such detail; with the template's
// matrix the steps fall 5 to 10 times short on photographed pairs and the iterations creep
// (linear convergence at 0.8 per iteration). The template's matrix is kept too, for a start
// far from the optimum, where the resampled image's differences say little.
// Near the optimum the matrices hardly change from one step to the next, and they set only the
// path there, not where the right-hand side vanishes: there an iteration sums the right-hand
// side alone (a third of the work) and keeps the previous matrices.
template <int N>
struct StepEquations {
    Normal<N> normal;  // the template's (symmetric) matrix
    double newton[N][N] = {};
};

// Which terms of the step equations an iteration sums anew.
enum class Terms { All, RightHandSide };

// The equations of the step of a scale and a shift (ds, dtx, dty), of a turned model
// (da, db, dtx, dty) and of an affine one (d0 ... d5), about the centre; huber is the robust limit.
void accumulate(const Level& level, const Resampled& resampled, const Photometric& photometric, double huber,
                Terms terms, StepEquations<3>& equations);
void accumulate(const Level& level, const TurnedResampled& resampled, const Photometric& photometric, double huber,
                Terms terms, StepEquations<4>& equations);
void accumulate(const Level& level, const TurnedResampled& resampled, const Photometric& photometric, double huber,
                Terms terms, StepEquations<6>& equations);

// The step of the template's normal equations, or, once that step is short enough for the
// resampled image's differences to describe the change (near the optimum), the Newton step
// that uses them, unless that one is too long to trust. Both lead to the same optimum.
// reach: the distance from the centre at which a step's length is measured. False when the
// equations are degenerate.
template <int N>
bool solveStep(const StepEquations<N>& equations, cv::Vec<double, N>& step, double reach);

}  // namespace stackalign::refinement
