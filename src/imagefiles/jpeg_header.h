// SPDX-License-Identifier: Apache-2.0
// The headers of JPEG, read by the JPEG library itself since the frame header may come after
// any number of segments, and of JPEG 2000: the image size of a codestream, or in a JP2 file
// the codestream's box found box after box.
#pragma once

#include "header_bytes.h"
#include "image_header.h"

#include <cstdio>
#include <string_view>

namespace stackalign::headers {

// How a bare codestream and a JP2 file start.
const std::string_view kCodestream("\xFF\x4F\xFF\x51", 4);
const std::string_view kJp2Signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);

// A JPEG file, read from the start of file (left open).
void readJpeg(std::FILE* file, ImageHeader& header);

// siz: the codestream's first bytes (its SIZ segment), or fewer.
void readCodestream(std::string_view siz, ImageHeader& header);

// A file that starts with kJp2Signature.
void readJp2(FileView& file, ImageHeader& header);

}  // namespace stackalign::headers
