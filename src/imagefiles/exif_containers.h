// SPDX-License-Identifier: Apache-2.0
// Where a JPEG and a PNG file keep their EXIF block: a JPEG's first APP1 segment that starts
// "Exif\0", a PNG's eXIf chunk, each before the image data; the block read as camera_metadata
// parses it.
#pragma once

#include "camera_metadata.h"

#include <cstdint>

namespace stackalign {

constexpr std::uint64_t kPngSignatureBytes = 8;

// The camera metadata of the JPEG or PNG file open on fd, of size bytes; nothing for a file
// without any.
CameraMetadata readJpegMetadata(int fd, std::uint64_t size);
CameraMetadata readPngMetadata(int fd, std::uint64_t size);

}  // namespace stackalign
