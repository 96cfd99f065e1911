// Sub-pixel refinement of a pair's scale and shift from the image intensities: Gauss-Newton
// (inverse compositional, robustly weighted, coarse to fine) on the difference between the
// later image and the earlier image resampled by the model, with a gain and an offset for
// changes of brightness. Started from the estimate of the matched key points.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// The image in the form the refinement works on: grey, single precision.
cv::Mat refinementImage(const cv::Mat& workingImage);

// pair maps `later` onto `earlier` ((s, 0, tx), (0, s, ty), CV_32F, working-image pixels).
// Returns the refined pair transform, or an empty matrix when the images do not support a
// refinement (too little overlap or texture, or no convergence near the start).
cv::Mat refineScaleShift(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& pair);

}  // namespace stackalign
