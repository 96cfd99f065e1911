// SPDX-License-Identifier: Apache-2.0
// TIFF output of 8- and 16-bit images, byte for byte the file OpenCV's TIFF writer makes with
// its default settings (LZW with horizontal differencing, RGB order, strips of about 8 KiB),
// made in less time: the compression is our own. Colour images may carry an alpha channel made
// from a description of its opaque parts, row by row.
#pragma once

#include "types.h"

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

// Whether writeTiff takes this image: 8 or 16 bits per sample (unsigned), 1, 3 (BGR) or 4
// (BGRA) channels.
bool writesAsTiff(const cv::Mat& image);

// Writes image as a TIFF file into fd, an empty file open for reading and writing (name is used
// in messages only; fd stays open, positioned at its start). Returns an empty string on success,
// otherwise what went wrong.
std::string writeTiff(int fd, const std::string& name, const cv::Mat& image);

// Writes image, 8 or 16 bits per sample and three channels (BGR), as an RGBA TIFF whose alpha is
// opaque (the largest sample value) in row y over the columns opaque[y] and transparent (0)
// elsewhere, marked as unassociated alpha (ExtraSamples 2): the file writeTiff makes of the BGRA
// image, with that tag besides (OpenCV's writer leaves the fourth sample's meaning unsaid).
// opaque holds one range per row. As writeTiff otherwise; an image it does not take is an error.
std::string writeTiffWithAlpha(int fd, const std::string& name, const cv::Mat& image, const OpaqueColumns& opaque);

}  // namespace stackalign
