// SPDX-License-Identifier: Apache-2.0
#include "tiff_samples.h"

#include <opencv2/imgproc.hpp>

#include <tiffio.h>

namespace testsupport {

namespace {

// The samples of every row, in the file's order (RGB, RGBA or grey); empty for layouts that
// scanlines do not give whole (planes, tiles, other depths).
cv::Mat scanlines(TIFF* tiff) {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    // The defaulted getter fills in the TIFF standard's value for an absent tag, so a file without
    // BitsPerSample counts as 1 bit and is turned away below.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    if ((bits != 8 && bits != 16) || samples > 4 || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tiff)) return {};
    // A row holds width * samples * bytes per sample, the size of one contiguous scanline, so
    // libtiff can decode straight into it: 100 RGB pixels of 16 bits take 600 bytes.
    cv::Mat rows(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(bits == 8 ? CV_8U : CV_16U, samples));
    for (int y = 0; y < rows.rows; ++y)
        if (TIFFReadScanline(tiff, rows.ptr(y), static_cast<std::uint32_t>(y)) < 0) return {};
    return rows;
}

}  // namespace

StoredTiff readStoredTiff(const std::filesystem::path& path) {
    StoredTiff stored;
    // The handler is global to libtiff, so it is silenced just while opening and then put back.
    TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    TIFFSetWarningHandler(warnings);
    if (!tiff) return stored;
    std::uint16_t count = 0;
    std::uint16_t* extra = nullptr;
    // The array belongs to the open TIFF, so it is copied before TIFFClose.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &extra) == 1 && extra)
        stored.extraSamples.assign(extra, extra + count);
    const cv::Mat rows = scanlines(tiff);
    TIFFClose(tiff);
    // An empty matrix reports one channel and so takes the last branch, leaving samples empty.
    if (rows.channels() == 3) cv::cvtColor(rows, stored.samples, cv::COLOR_RGB2BGR);
    else if (rows.channels() == 4) cv::cvtColor(rows, stored.samples, cv::COLOR_RGBA2BGRA);
    else stored.samples = rows;
    return stored;
}

}  // namespace testsupport
