// SPDX-License-Identifier: Apache-2.0
// What the run says about the reference frame: why it is the frame it is (the report's
// reference_reason, and on a terminal the summary when auto chose it), the warning when the frame
// that STACKALIGN_REFERENCE names was not read, and the usage error when it names no frame given.
#pragma once

#include "reference_frame.h"
#include "types.h"

#include <string>

namespace stackalign {

// "the first frame", "the middle of the 14 frames read", ... frames: the frames read.
std::string referenceReason(const ReferenceGrounds& grounds, int reference, int frames);

// The warning when STACKALIGN_REFERENCE names a frame beyond those read (the stack was cut at an
// image that could not be read), with the name of the frame taken instead; empty otherwise.
std::string referenceNotReadWarning(const ReferenceGrounds& grounds, int frames, const std::string& referenceName);

// The usage error when the setting names a frame beyond the images given; empty otherwise.
std::string referenceRangeError(const ReferenceSetting& setting, int images);

}  // namespace stackalign
