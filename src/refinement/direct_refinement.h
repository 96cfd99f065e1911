// SPDX-License-Identifier: Apache-2.0
// Sub-pixel refinement of a pair's scale and shift, of its similarity (scale, rotation and
// shift) or of its shift alone, from the image intensities: Gauss-Newton (inverse
// compositional, robustly weighted, coarse to fine, Newton steps near the optimum) on the
// difference between the later image and the earlier image resampled by the model, both
// lightly smoothed, with a gain and an offset for changes of brightness and weights that taper
// off towards the edges of the shared pixels (and, where the images have masks, none outside).
// The finest level refines an affine map, resampling the earlier image by its cubic spline, and
// the pair is the model closest to it over the frame, so that motion no scale and shift
// describes does not tilt it towards where the detail lies. Started from the estimate of the
// matched key points.
#pragma once

#include "types.h"

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign {

// The image in grey, single precision: a form the refinement works on. It also takes grey 8-bit
// images, as the run gives them.
cv::Mat refinementImage(const cv::Mat& workingImage);

// How far a refinement may go: the pyramid it climbs (levels are added while the coarsest one
// would still be at least coarsestSide pixels on its short side) and how far, at the corners,
// the result may lie from the start.
struct RefinementReach {
    int maxLevels = 3;
    int coarsestSide = 200;
    double maxCorrection = 3.0;
    // The step's matrices set only the path to the optimum, not where the right-hand side (summed
    // over every row) vanishes: summed over every few rows of a level, at least this many, they
    // lead the photographed stacks' pairs to the optima that all rows lead to, within 1e-4 pixel,
    // for a fraction of the sums.
    int matrixRows = 256;
    // Whether a refinement whose model leaves maxCorrection on the finest level is given up there,
    // rather than finished and then found beyond the reach; so is one that moves away from its
    // start at a steady or growing pace that would take it beyond within the iterations left.
    bool leavesEarly = false;
};

// For a start taken from matched key points: polishes within a few pixels.
constexpr RefinementReach kNearReach{};
// For a start that is only roughly right (a coarse search, a far-reaching match consensus):
// more levels, and any correction that stays within the images.
constexpr RefinementReach kWideReach{5, 48, 1e9};

// An image made ready for refinements: in grey, smoothed, and its coarser levels, finest first, as
// many as the widest reach climbs. Made once, it serves every refinement of the image.
struct RefinementPyramid {
    std::vector<cv::Mat> levels;
    float mean = 0.0f;  // of the finest level's values; the coarser levels' lie close to it
    cv::Mat coefficients;  // the finest level's cubic spline, from which it is resampled
    // Where a refinement may look (CV_8U of the finest level's size, 0 where it must not);
    // empty: everywhere. A template pixel counts where it lies inside its own image's mask and
    // the model puts it inside the other's.
    cv::Mat mask;
    cv::Size size() const { return levels.front().size(); }
};

// The pyramid of a grey 8-bit image or of one from refinementImage, with its mask, if any.
RefinementPyramid refinementPyramid(const cv::Mat& image, const cv::Mat& mask = cv::Mat());

// pair maps `later` onto `earlier` ((s, 0, tx), (0, s, ty), CV_32F, working-image pixels). The
// images are grey 8-bit ones or go through refinementImage.
// Returns the refined pair transform, or an empty matrix when the images do not support a
// refinement (too little overlap or texture, or no convergence within reach of the start).
cv::Mat refineScaleShift(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& pair,
                         const RefinementReach& reach = kNearReach);

// The same with a rotation as a fourth parameter: start is a pair transform ((a, -b, tx),
// (b, a, ty)), a scale-and-shift one included; returns the refined similarity in that form, or
// an empty matrix as refineScaleShift does. On its own it tells how far a pair turned.
cv::Mat refineSimilarity(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& start,
                         const RefinementReach& reach = kNearReach);

// refineScaleShift or refineSimilarity, as the motion model says; for a shift alone, the scale
// and shift refined with its scale fixed at 1 from the shift closest to start over the later
// image (start may be of any form), the pair the shift closest to the finest level's affine map.
cv::Mat refinePair(MotionModel motion, const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& start,
                   const RefinementReach& reach = kNearReach);

// The same three on the images' pyramids.
cv::Mat refineScaleShift(const RefinementPyramid& earlier, const RefinementPyramid& later, const cv::Mat& pair,
                         const RefinementReach& reach = kNearReach);
cv::Mat refineSimilarity(const RefinementPyramid& earlier, const RefinementPyramid& later, const cv::Mat& start,
                         const RefinementReach& reach = kNearReach);
cv::Mat refinePair(MotionModel motion, const RefinementPyramid& earlier, const RefinementPyramid& later,
                   const cv::Mat& start, const RefinementReach& reach = kNearReach);

// A refinement that may end beyond its reach: within it, `pair` is what refinePair returns; beyond
// it, `pair` is empty and `beyondReach` holds the optimum the refinement converged to, unless a
// coarser level already put that so far off that the finer ones were not run (then both are
// empty, as when a level fails).
struct ReachedRefinement {
    cv::Mat pair;
    cv::Mat beyondReach;
    // The angle (radians, counter-clockwise on the screen's axes) of the similarity closest to
    // the finest level's affine map: how far the pair turned, which a scale and shift leaves out;
    // and its scale, how far the pair scaled, which a shift leaves out too.
    double turn = 0.0;
    double scale = 1.0;
};
ReachedRefinement refinePairAnywhere(MotionModel motion, const RefinementPyramid& earlier,
                                     const RefinementPyramid& later, const cv::Mat& start,
                                     const RefinementReach& reach = kNearReach);

}  // namespace stackalign
