// SPDX-License-Identifier: Apache-2.0
// The driver of a refinement: the pyramid's levels from the coarsest to the finest, the
// Gauss-Newton iterations on each until the steps converge, and whether the optimum lies within
// the reach of its start.
#include "direct_refinement.h"

#include "mask_weights.h"
#include "reach_follower.h"
#include "refinement_models.h"
#include "refinement_pyramid.h"
#include "refinement_resampling.h"
#include "robust_weights.h"
#include "step_equations.h"

#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace stackalign {

using namespace refinement;

namespace {

constexpr int kMaxIterations = 12;
// How far beyond its reach a coarse level's result must lie to be given up before the finer ones.
constexpr double kFarBeyondReach = 2.0;
constexpr double kConvergedStep = 3e-3;     // pixels moved at the image border by one step
constexpr double kCoarseConvergedStep = 1e-2;  // on the coarser levels, which only bring it close
constexpr double kMinValidFraction = 0.3;   // of the template that must overlap the image
// After a step this short (pixels at the border), the next keeps the step equations' matrices.
constexpr double kMatricesKeptWithin = 0.1;

// The resampling buffer and the step of each model.
template <class M>
struct Kind;
template <>
struct Kind<Model> {
    using Buffer = Resampled;
    using Step = cv::Vec3d;
};
template <>
struct Kind<TurnedModel> {
    using Buffer = TurnedResampled;
    using Step = cv::Vec4d;
};

template <>
struct Kind<AffineModel> {
    using Buffer = TurnedResampled;
    using Step = cv::Vec<double, 6>;
};

// How far a model lies from where the refinement started (at the corners, in the finest level's
// pixels), and the most it may.
template <class M>
struct ReachWatch {
    std::function<double(const M&)> distance;
    double limit = 0.0;
};

// A shift alone: the scale's row and column dropped from the step's equations, so that the step
// leaves the scale where it is and solves for the shift as the scale and shift's step would with
// the scale known.
void dropScale(StepEquations<3>& equations) {
    for (int i = 1; i < 3; ++i) {
        equations.normal.h[0][i] = equations.normal.h[i][0] = 0.0;
        equations.newton[0][i] = equations.newton[i][0] = 0.0;
    }
    equations.normal.h[0][0] = equations.newton[0][0] = 1.0;
    equations.normal.b[0] = 0.0;
}

// The model of M's form closest to the finest level's affine map over the frame, or with the
// scale fixed (a scale and shift of scale 1), the shift closest to it.
template <class M>
M closestOfForm(const AffineModel& affine, cv::Size frame, const M& guide, bool fixedScale) {
    if constexpr (std::is_same_v<M, Model>)
        if (fixedScale) return closestShift(affine, frame);
    return closestModel(affine, frame, guide);
}

// Gauss-Newton iterations on one level; false when the normal equations are degenerate or the
// overlap is too small, or when the model goes out of the watch's reach. fixedScale: a scale and
// shift whose scale stays (a shift alone).
// The robust threshold is set from the first iteration's residuals, before its step (a first
// step without it lands as far from the optimum as it started, and costs an iteration), and then
// kept, so that the weights stop changing and the iterations settle.
template <class M>
bool refineOnLevel(const Level& level, M& model, double convergedStep, const ReachWatch<M>& watch = {},
                   bool fixedScale = false) {
    const double cx = (level.templ.cols - 1) * 0.5, cy = (level.templ.rows - 1) * 0.5;
    const double reach = std::hypot(cx, cy);
    double huber = 0.0;
    typename Kind<M>::Buffer resampled;
    StepEquations<Kind<M>::Step::channels> equations;
    Terms terms = Terms::All;
    ReachFollower follower(watch.distance ? watch.distance(model) : 0.0, watch.limit);
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        resample(level, model, resampled);
        const Photometric photometric = fitPhotometric(resampled.sums);
        if (iteration == 0) huber = robustLimit(level, resampled, photometric, model);
        accumulate(level, resampled, photometric, huber, terms, equations);
        if constexpr (std::is_same_v<M, Model>)
            if (fixedScale) dropScale(equations);
        if (equations.normal.count < kMinValidFraction * level.templ.total()) return false;
        typename Kind<M>::Step step;
        if (!solveStep(equations, step, reach)) return false;
        model = composeInverseStep(model, step.val, cx, cy);
        if (!isFinite(model)) return false;
        if (watch.distance && follower.outOfReach(watch.distance(model), kMaxIterations - 1 - iteration)) return false;
        const double length = stepLength(step, reach);
        if (length < convergedStep) break;
        terms = length < kMatricesKeptWithin ? Terms::RightHandSide : Terms::All;
    }
    return true;
}

// The finest level refines an affine model from the pair's, and the pair becomes the model
// closest to it over the frame (with the scale fixed, the shift closest to it); similar receives
// the similarity closest to it.
template <class M>
bool refineOnFinestLevel(const Level& level, M& model, TurnedModel& similar, const ReachWatch<M>& watch,
                         bool fixedScale) {
    AffineModel affine = affineOf(model);
    const M guide = model;
    ReachWatch<AffineModel> affineWatch;
    if (watch.distance) {
        affineWatch.distance = [&](const AffineModel& a) {
            return watch.distance(closestOfForm(a, level.templ.size(), guide, fixedScale));
        };
        affineWatch.limit = watch.limit;
    }
    if (!refineOnLevel(level, affine, kConvergedStep, affineWatch)) return false;
    model = closestOfForm(affine, level.templ.size(), model, fixedScale);
    similar = closestModel(affine, level.templ.size(), TurnedModel{});
    return true;
}

// The optimum a refinement ended at, and whether it lies within the reach of its start.
template <class M>
struct Refined {
    M model;
    bool withinReach = false;
    TurnedModel similar;  // the similarity closest to the finest level's affine map
};

// Coarse to fine from start; nothing when a level fails. A result that a coarser level already
// puts far beyond the reach is given up there: the finer levels move it by fractions of a pixel
// (on photographed stacks the coarsest level's distance from the start lies within a few tenths
// of a pixel of the final one), and the finest level is most of the work.
template <class M>
std::optional<Refined<M>> refineModelAnywhere(const RefinementPyramid& earlier, const RefinementPyramid& later,
                                              const M& start, const RefinementReach& reach, bool fixedScale = false) {
    const std::vector<Level> levels = pyramidOf(earlier, later, reach);
    M model = start;
    TurnedModel similar;
    for (int l = static_cast<int>(levels.size()) - 1; l >= 0; --l) {
        const double factor = std::ldexp(1.0, -l);  // pyrDown halves: q_l = q / 2^l
        M scaled = onLevel(model, factor);
        ReachWatch<M> watch;
        if (reach.leavesEarly) {
            watch.distance = [&](const M& m) { return cornerDistance(m, start, later.size()); };
            watch.limit = reach.maxCorrection;
        }
        const Level level = maskedLevel(levels[l], affineOf(scaled));
        const bool refined = l == 0 ? refineOnFinestLevel(level, scaled, similar, watch, fixedScale)
                                    : refineOnLevel(level, scaled, kCoarseConvergedStep, {}, fixedScale);
        if (!refined) return std::nullopt;
        model = fromLevel(scaled, factor);
        if (l > 0 && cornerDistance(model, start, later.size()) > kFarBeyondReach * reach.maxCorrection)
            return std::nullopt;
    }
    return Refined<M>{model, cornerDistance(model, start, later.size()) <= reach.maxCorrection, similar};
}

template <class M>
std::optional<M> refineModel(const RefinementPyramid& earlier, const RefinementPyramid& later, const M& start,
                             const RefinementReach& reach) {
    const std::optional<Refined<M>> refined = refineModelAnywhere(earlier, later, start, reach);
    if (!refined || !refined->withinReach) return std::nullopt;
    return refined->model;
}

template <class M>
ReachedRefinement reachedRefinement(const std::optional<Refined<M>>& refined) {
    ReachedRefinement out;
    if (!refined) return out;
    (refined->withinReach ? out.pair : out.beyondReach) = transformOf(refined->model);
    out.turn = std::atan2(refined->similar.b, refined->similar.a);
    out.scale = std::hypot(refined->similar.a, refined->similar.b);
    return out;
}
}  // namespace

cv::Mat refineScaleShift(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& pair,
                         const RefinementReach& reach) {
    return refineScaleShift(refinementPyramid(earlier), refinementPyramid(later), pair, reach);
}

cv::Mat refineSimilarity(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& start,
                         const RefinementReach& reach) {
    return refineSimilarity(refinementPyramid(earlier), refinementPyramid(later), start, reach);
}

cv::Mat refinePair(MotionModel motion, const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& start,
                   const RefinementReach& reach) {
    return refinePair(motion, refinementPyramid(earlier), refinementPyramid(later), start, reach);
}

cv::Mat refineScaleShift(const RefinementPyramid& earlier, const RefinementPyramid& later, const cv::Mat& pair,
                         const RefinementReach& reach) {
    const std::optional<Model> model = refineModel(earlier, later, modelOf(pair), reach);
    return model ? transformOf(*model) : cv::Mat();
}

cv::Mat refineSimilarity(const RefinementPyramid& earlier, const RefinementPyramid& later, const cv::Mat& start,
                         const RefinementReach& reach) {
    const std::optional<TurnedModel> model = refineModel(earlier, later, turnedModelOf(start), reach);
    return model ? transformOf(*model) : cv::Mat();
}

ReachedRefinement refinePairAnywhere(MotionModel motion, const RefinementPyramid& earlier,
                                     const RefinementPyramid& later, const cv::Mat& start,
                                     const RefinementReach& reach) {
    if (motion == MotionModel::Similarity)
        return reachedRefinement(refineModelAnywhere(earlier, later, turnedModelOf(start), reach));
    if (motion == MotionModel::Shift) {
        // From the shift closest to the start, which may be of any form.
        const Model shift = closestShift(affineOf(turnedModelOf(start)), later.size());
        return reachedRefinement(refineModelAnywhere(earlier, later, shift, reach, true));
    }
    return reachedRefinement(refineModelAnywhere(earlier, later, modelOf(start), reach));
}

cv::Mat refinePair(MotionModel motion, const RefinementPyramid& earlier, const RefinementPyramid& later,
                   const cv::Mat& start, const RefinementReach& reach) {
    return refinePairAnywhere(motion, earlier, later, start, reach).pair;
}

}  // namespace stackalign
