// SPDX-License-Identifier: Apache-2.0
// Test support: a TIFF's first image read with libtiff as the file stores it, its samples
// unconverted (OpenCV's reader multiplies the colours of 8-bit images by an unassociated alpha)
// and what its extra samples are said to be.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace testsupport {

struct StoredTiff {
    cv::Mat samples;                          // 8 or 16 bits, BGR, BGRA or grey; empty when unreadable
    std::vector<std::uint16_t> extraSamples;  // the ExtraSamples tag; empty without one
};

StoredTiff readStoredTiff(const std::filesystem::path& path);

}  // namespace testsupport
