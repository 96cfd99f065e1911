// Chaining pair transforms onto image 0 and resampling an image onto image 0's frame.
#pragma once

#include "types.h"

namespace stackalign {

Transform identityTransform();

// The map of image i onto image 0 in full-image pixels: previous applied after pair, whose
// shift is brought from working to full-image pixels by dividing it by workingScale.
Transform composeTransform(const cv::Mat& pair, const Transform& previous, float workingScale);

// The image resampled by transform (forward map, bilinear, reflected border) at referenceSize.
cv::Mat warpToReference(const cv::Mat& image, const Transform& transform, cv::Size referenceSize);

}  // namespace stackalign
