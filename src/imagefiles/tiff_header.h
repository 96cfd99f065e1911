// SPDX-License-Identifier: Apache-2.0
// The header of a TIFF or BigTIFF file: its first directory as the TIFF library reads it for the
// decoder (size, tiles, sample format), and the size of its colour profile read from the
// directory itself, since the library would read the profile whole however large it claims.
#pragma once

#include "header_bytes.h"
#include "image_header.h"

namespace stackalign::headers {

// The file's first 16 bytes at least are in file.head, starting with a TIFF or BigTIFF signature.
void readTiff(FileView& file, ImageHeader& header);

}  // namespace stackalign::headers
