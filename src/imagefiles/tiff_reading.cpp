// SPDX-License-Identifier: Apache-2.0
#include "tiff_reading.h"

#include "image_decoding.h"

#include <opencv2/imgproc.hpp>

#include <tiffio.h>

#include <algorithm>
#include <memory>

namespace stackalign {

namespace {

// While the directory is read, its complaints (the tag left out) are dropped; afterwards they
// go on to the handlers that collect the decoder's messages.
int handleTiffMessage(TIFF*, void* directoryRead, const char*, const char*, va_list) {
    return *static_cast<bool*>(directoryRead) ? 0 : 1;
}

struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// The file opened with no allocation of the library's above the limit; directoryRead, which
// must outlive the handle, is set once the directory has been read.
TiffHandle openWithinLimit(const std::string& name, std::size_t largestAllocation, bool& directoryRead) {
    directoryRead = false;
    const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(largestAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), handleTiffMessage, &directoryRead);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), handleTiffMessage, &directoryRead);
    TiffHandle tiff(TIFFOpenExt(name.c_str(), "rm", options.get()));
    directoryRead = true;
    return tiff;
}

// ---- IEEE floating-point samples ----

// Decoded samples (the top left of block, of region's size), intensities 0 to 1 (clamped to
// them), into region of
// the 8- or 16-bit image, spread over 0 to 255 as the image reader spreads 32-bit samples (or
// over 0 to 65535): all channels,
// or channel `plane` alone when the planes lie apart. Block by block, so that no floating-point
// copy of the whole image is held.
void placeSamples(const cv::Mat& block, cv::Mat& image, cv::Rect region, int plane, bool apart) {
    constexpr double kFullScale = 255.0;
    constexpr double kDeepFullScale = 65535.0;
    cv::Mat floats, levels;
    block(cv::Rect(0, 0, region.width, region.height)).convertTo(floats, CV_32F);
    clampIntensities(floats);
    floats.convertTo(levels, image.depth(), image.depth() == CV_16U ? kDeepFullScale : kFullScale);
    cv::Mat target = image(region);
    if (!apart) {
        levels.copyTo(target);
        return;
    }
    const int fromTo[] = {0, plane};
    cv::mixChannels(&levels, 1, &target, 1, fromTo, 1);
}

// One plane of the image strip by strip (or tile by tile); a strip or tile that does not decode,
// or whose layout is not the plain one of `blockType`, fails the image.
bool readStrips(TIFF* tiff, int blockType, cv::Mat& image, int plane, bool apart) {
    const int width = image.cols, height = image.rows;
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const int stripRows = static_cast<int>(std::clamp<std::uint32_t>(rowsPerStrip, 1, static_cast<std::uint32_t>(height)));
    cv::Mat block(stripRows, width, blockType);
    if (TIFFScanlineSize64(tiff) != static_cast<std::uint64_t>(width) * block.elemSize()) return false;
    for (int row = 0; row < height; row += stripRows) {
        const int rows = std::min(stripRows, height - row);
        const tmsize_t bytes = static_cast<tmsize_t>(rows) * width * static_cast<tmsize_t>(block.elemSize());
        const auto strip = TIFFComputeStrip(tiff, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(plane));
        if (TIFFReadEncodedStrip(tiff, strip, block.data, bytes) < bytes) return false;
        placeSamples(block, image, cv::Rect(0, row, width, rows), plane, apart);
    }
    return true;
}

bool readTiles(TIFF* tiff, int blockType, cv::Mat& image, int plane, bool apart) {
    const int width = image.cols, height = image.rows;
    std::uint32_t tileWidth = 0, tileHeight = 0;
    if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) || !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight) ||
        tileWidth == 0 || tileHeight == 0)
        return false;
    cv::Mat block(static_cast<int>(tileHeight), static_cast<int>(tileWidth), blockType);
    if (TIFFTileSize64(tiff) != block.total() * block.elemSize()) return false;
    for (int y = 0; y < height; y += block.rows)
        for (int x = 0; x < width; x += block.cols) {
            if (TIFFReadTile(tiff, block.data, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                             static_cast<std::uint16_t>(plane)) < 0)
                return false;
            placeSamples(block, image, cv::Rect(x, y, std::min(block.cols, width - x), std::min(block.rows, height - y)),
                         plane, apart);
        }
    return true;
}

// Grey or RGB, with or without alpha, as BGR.
cv::Mat bgrOf(const cv::Mat& image, bool grey) {
    cv::Mat bgr;
    if (grey) {
        cv::Mat luminance;
        cv::extractChannel(image, luminance, 0);
        cv::cvtColor(luminance, bgr, cv::COLOR_GRAY2BGR);
    } else {
        cv::cvtColor(image, bgr, image.channels() == 4 ? cv::COLOR_RGBA2BGR : cv::COLOR_RGB2BGR);
    }
    return bgr;
}

}  // namespace

cv::Mat loadTiffWithinLimit(const std::string& name, std::size_t largestAllocation) {
    bool directoryRead = false;
    const TiffHandle tiff = openWithinLimit(name, largestAllocation, directoryRead);
    if (!tiff) return {};
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0)
        return {};
    // Each pixel as one 32-bit word, R in its lowest byte: RGBA in memory on this machine.
    cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, reinterpret_cast<std::uint32_t*>(rgba.data),
                                   ORIENTATION_TOPLEFT, 0))
        return {};
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

cv::Mat loadFloatTiff(const std::string& name, std::size_t largestAllocation, bool sixteenBit) {
    bool directoryRead = false;
    const TiffHandle tiff = openWithinLimit(name, largestAllocation, directoryRead);
    if (!tiff) return {};
    TIFF* file = tiff.get();
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 1, planes = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, photometric = 0;
    if (!TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(file, TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetField(file, TIFFTAG_PHOTOMETRIC, &photometric) || width == 0 || height == 0)
        return {};
    TIFFGetFieldDefaulted(file, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(file, TIFFTAG_PLANARCONFIG, &planes);
    TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLEFORMAT, &format);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && samples >= 1 && samples <= 2;
    const bool rgb = photometric == PHOTOMETRIC_RGB && samples >= 3 && samples <= 4;
    if (format != SAMPLEFORMAT_IEEEFP || (bits != 16 && bits != 32 && bits != 64) || !(grey || rgb)) return {};
    const int depth = bits == 16 ? CV_16F : bits == 32 ? CV_32F : CV_64F;
    const bool apart = planes == PLANARCONFIG_SEPARATE;
    const int blockType = CV_MAKETYPE(depth, apart ? 1 : samples);
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), sixteenBit ? CV_16UC(samples) : CV_8UC(samples));
    for (int plane = 0; plane < (apart ? samples : 1); ++plane) {
        const bool read = TIFFIsTiled(file) ? readTiles(file, blockType, image, plane, apart)
                                            : readStrips(file, blockType, image, plane, apart);
        if (!read) return {};
    }
    return bgrOf(image, grey);
}

}  // namespace stackalign
