// SPDX-License-Identifier: Apache-2.0
// Affine warps of images of any size. The library's warp addresses source and output pixels
// with 16-bit coordinates; larger images are warped in tiles, each from a patch of the source
// that holds exactly the pixels the tile reads, the border rule included.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

// cv::warpAffine(source, out, map, size, flags, borderMode) for images of any size (flags:
// INTER_LINEAR or INTER_NEAREST, with WARP_INVERSE_MAP or without): images with a side of
// 32000 pixels or more, source or output, are warped in tiles; 8-bit images under a scale and a
// shift go through warpScaleShift, which gives the same pixels faster (16-bit ones too, within a
// level of the library's). out's buffer is reused when it
// has the right size and type, and must not share the source's pixels. borderMode is one that
// reads the image's own pixels (reflection, replication), not a constant.
void warpAffineAnySize(const cv::Mat& source, cv::Mat& out, const cv::Matx23d& map, cv::Size size, int flags,
                       int borderMode);

// The same warp done tile by tile, tiles of at most tileSide output pixels on a side (fewer
// when the map shrinks the source, so that each tile's patch stays small).
void warpAffineInTiles(const cv::Mat& source, cv::Mat& out, const cv::Matx23d& map, cv::Size size, int flags,
                       int borderMode, int tileSide);

}  // namespace stackalign
