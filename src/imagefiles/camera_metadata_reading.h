// SPDX-License-Identifier: Apache-2.0
// Reading an EXIF block as hostile input (parseCameraMetadata and readCameraMetadata of
// camera_metadata.h): every count, offset and size checked against the block, the carried tags
// kept. Also a block that the reading made, read back into its directories for the writing.
#pragma once

#include "exif_directory.h"

#include <string>

namespace stackalign::exif {

// The directories of a block that parseCameraMetadata made: false when it holds none.
bool parseOwnBlock(const std::string& block, Directory& primary);

}  // namespace stackalign::exif
