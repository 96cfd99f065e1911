// SPDX-License-Identifier: Apache-2.0
// Writing one output image as TIFF without ever leaving a half-written file under its name.
#pragma once

#include "types.h"

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

// Writes image, with the ICC colour profile and the camera metadata (a block that
// readCameraMetadata made) when there are any, to a file in the run's scratch directory and
// renames it into place as name (a name in the output directory). Given opaque columns, the
// image (8 or 16 bits, BGR) is written with an alpha channel made from them (writeTiffWithAlpha).
// Returns an empty string on success, otherwise what went wrong (the temporary file is removed).
std::string saveImage(const std::string& name, const cv::Mat& image, const std::string& colourProfile = {},
                      const std::string& cameraMetadata = {}, const OpaqueColumns* opaque = nullptr);

}  // namespace stackalign
