// SPDX-License-Identifier: Apache-2.0
#include "tiff_reading.h"

#include <opencv2/imgproc.hpp>

#include <tiffio.h>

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

}  // namespace

cv::Mat loadTiffWithinLimit(const std::string& name, std::size_t largestAllocation) {
    bool directoryRead = false;
    const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(largestAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), handleTiffMessage, &directoryRead);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), handleTiffMessage, &directoryRead);
    const std::unique_ptr<TIFF, TiffClose> tiff(TIFFOpenExt(name.c_str(), "rm", options.get()));
    if (!tiff) return {};
    directoryRead = true;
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

}  // namespace stackalign
