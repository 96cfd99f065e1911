// SPDX-License-Identifier: Apache-2.0
// Reading one input image for the run, with what the decoder leaves unsaid: a file that is too
// large to decode, a file that decodes only in part (its missing or damaged part filled with
// grey or garbage, which the image libraries only mention in a message), and, when an image is
// read a second time, a file that is no longer the one first read.
#pragma once

#include "types.h"

#include <opencv2/core.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace stackalign {

// Frames of more pixels are refused as unreadable: far beyond any camera's single frame, and
// what a small file with a forged header would make the run allocate and warp.
constexpr std::uint64_t kLargestFramePixels = 250'000'000;

// What identifies the file that was read: a file replaced or rewritten in between differs.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    long long modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct InputImage {
    cv::Mat image;                      // BGR as loadImage (or at 16 bits loadDeepImage) decodes it;
                                        // empty when unreadable
    SampleDepth depth = SampleDepth::Eight;  // what it was read for, and is read again for
    FileIdentity identity;              // of the file when it was opened
    std::vector<std::string> messages;  // the decoder's complaints; none for a sound file
    bool truncated = false;             // the data ended before the image did
    // TIFF: the bytes of an ICC profile that is too large to be real or ends beyond the end of
    // the file, so that it is not read; 0 otherwise.
    std::uint64_t unsoundProfileBytes = 0;
    // When the run carries camera metadata: what of the input's EXIF data its output is written
    // without, and why (see CameraMetadata); empty when nothing is left out.
    std::string cameraMetadataLeftOut;
    bool allCameraMetadataLeftOut = false;
};

// What decoding a file will take, from its header: the size it declares and about the bytes of
// memory its decoder and the decoded image hold at once.
struct DecodingCost {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pixels() const { return width * height; }
};

// Called once the header is read and within the limits, just before the decoding, so that the
// caller can wait for the memory it takes.
using BeforeDecoding = std::function<void(const DecodingCost&)>;

// The image and what the decoder said about it, at 8 bits or at its own depth. Throws
// std::bad_alloc when memory runs out, so that a lack of memory is never taken for an unreadable
// file.
InputImage readInputImage(const std::string& name, SampleDepth depth = SampleDepth::Eight,
                          const BeforeDecoding& beforeDecoding = {});

// The image read again for its warp, at the depth it was first read for: empty unless the file is still the one first read and the
// decoder says exactly what it said then.
cv::Mat readInputImageAgain(const std::string& name, const InputImage& first,
                            const BeforeDecoding& beforeDecoding = {});

}  // namespace stackalign
