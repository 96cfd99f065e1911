// SPDX-License-Identifier: Apache-2.0
// Camera metadata (EXIF): read from an input's header (a JPEG's APP1 "Exif" segment, a PNG's
// eXIf chunk, a TIFF's camera tags and EXIF directory), checked as hostile input, and added to a
// written TIFF with the orientation set to normal and the pixel dimensions of the output (the
// reading in camera_metadata_reading, the writing in camera_metadata_writing).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>

namespace stackalign {

// No camera's EXIF data comes near this (a JPEG's segment holds at most 64 KiB); a block that
// would take more is not read at all.
constexpr std::size_t kLargestCameraMetadata = std::size_t{1} << 20;

struct CameraMetadata {
    // The tags that are carried, as a little-endian EXIF block (TIFF header, directory 0 with
    // the camera's tags, and the EXIF, GPS and interoperability directories); empty: none.
    std::string block;
    // What was left out and why ("its directories form a loop"); empty when nothing was.
    std::string leftOut;
    bool allLeftOut = false;  // the whole block, not only some of its tags
};

// The carried part of an EXIF block: a TIFF structure, as a JPEG's APP1 segment holds it after
// "Exif\0\0". Every count, offset and size is checked against the block: a block with one that
// does not fit, or whose directories form a loop, is left out whole. The maker note, whose
// offsets break when it moves, the thumbnail and tags of unknown types are left out alone.
CameraMetadata parseCameraMetadata(const std::string& exif);

// The camera metadata of a JPEG, PNG or TIFF file (nothing for another format or a file without
// any); reads the header only.
CameraMetadata readCameraMetadata(const std::string& name);

// Adds a block that parseCameraMetadata made to the TIFF file open for reading and writing on
// fd (name is only for messages): its EXIF and GPS directories go to the end of the file, the
// camera's tags into its first directory, with the orientation normal (the pixels are upright)
// and the pixel dimensions of size. The descriptor stays open. Empty on success, otherwise what
// went wrong.
std::string attachCameraMetadata(int fd, const std::string& name, const std::string& block, cv::Size size);

}  // namespace stackalign
