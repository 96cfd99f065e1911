// SPDX-License-Identifier: Apache-2.0
// The headers of the PNG family, files of chunks whose first one gives the size: PNG's IHDR
// chunk, and WebP's canvas (of an extended file) or the size in its lossy or lossless bitstream.
#pragma once

#include "image_header.h"

#include <string_view>

namespace stackalign::headers {

// head: the file's first bytes, starting with the PNG signature.
void readPng(std::string_view head, ImageHeader& header);

// head: the file's first bytes, a RIFF file of WEBP.
void readWebp(std::string_view head, ImageHeader& header);

}  // namespace stackalign::headers
