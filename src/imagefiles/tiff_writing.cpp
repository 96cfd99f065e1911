// SPDX-License-Identifier: Apache-2.0
#include "tiff_writing.h"

#include "lzw_encoding.h"
#include "tiff_opening.h"

#include <opencv2/imgproc.hpp>

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace stackalign {

namespace {

// OpenCV's writer puts as many whole rows in a strip as fit in this many bytes, at least one.
constexpr std::size_t kStripBytes = 1 << 13;
constexpr const char* kWriterFailed = "the image writer failed";
constexpr int kRgbaSamples = 4, kAlphaSample = 3;

// The samples the file stores per pixel: the image's, and the alpha when there is one.
struct FileLayout {
    int samples;
    const OpaqueColumns* opaque;  // null: no alpha
};

FileLayout layoutOf(const cv::Mat& image, const OpaqueColumns* opaque) {
    return {image.channels() + (opaque ? 1 : 0), opaque};
}

std::size_t rowBytesOf(const cv::Mat& image, const FileLayout& layout) {
    return static_cast<std::size_t>(image.cols) * layout.samples * image.elemSize1();
}

int rowsPerStrip(const cv::Mat& image, const FileLayout& layout) {
    return std::max(1, std::min(image.rows, static_cast<int>(kStripBytes / rowBytesOf(image, layout))));
}

bool setTags(TIFF* tiff, const cv::Mat& image, const FileLayout& layout) {
    const int samples = layout.samples;
    const std::uint16_t unassociatedAlpha[] = {EXTRASAMPLE_UNASSALPHA};
    return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.cols) == 1 &&
           TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.rows) == 1 &&
           TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(image.elemSize1() * 8)) == 1 &&
           TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1 &&
           TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(image, layout)) == 1 &&
           TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1 &&
           (!layout.opaque || TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, unassociatedAlpha) == 1);
}

// Row y of image in the file's sample order (RGB, RGBA or grey), the alpha of a BGR image made
// from the row's opaque columns.
template <typename Sample>
void orderedRow(const cv::Mat& image, int y, const FileLayout& layout, cv::Mat& ordered) {
    const cv::Mat row = image.row(y);
    if (layout.opaque) {
        cv::cvtColor(row, ordered, cv::COLOR_BGR2RGBA);  // alpha at the largest value: opaque
        const cv::Range opaque = (*layout.opaque)[y];
        const int start = std::clamp(opaque.start, 0, image.cols), end = std::clamp(opaque.end, start, image.cols);
        Sample* alpha = ordered.ptr<Sample>() + kAlphaSample;
        for (int x = 0; x < start; ++x) alpha[x * kRgbaSamples] = 0;
        for (int x = end; x < image.cols; ++x) alpha[x * kRgbaSamples] = 0;
    } else if (image.channels() == 3) {
        cv::cvtColor(row, ordered, cv::COLOR_BGR2RGB);
    } else if (image.channels() == 4) {
        cv::cvtColor(row, ordered, cv::COLOR_BGRA2RGBA);
    } else {
        row.copyTo(ordered);
    }
}

// Row y in the file's sample order, each sample less the same sample of the pixel before it
// (modulo 256 or 65536), as horizontal differencing stores it; 16-bit samples in this machine's
// byte order, which is the file's.
template <typename Sample>
void differencedRow(const cv::Mat& image, int y, const FileLayout& layout, cv::Mat& ordered, std::uint8_t* out) {
    orderedRow<Sample>(image, y, layout, ordered);
    const Sample* in = ordered.ptr<Sample>();
    Sample* differences = reinterpret_cast<Sample*>(out);
    const int step = layout.samples, size = image.cols * step;
    std::copy(in, in + step, differences);
    for (int i = step; i < size; ++i) differences[i] = static_cast<Sample>(in[i] - in[i - step]);
}

bool writeStrips(TIFF* tiff, const cv::Mat& image, const FileLayout& layout) {
    const int rows = rowsPerStrip(image, layout);
    const std::size_t rowBytes = rowBytesOf(image, layout);
    const auto differenced = image.depth() == CV_16U ? differencedRow<std::uint16_t> : differencedRow<std::uint8_t>;
    LzwStripEncoder encoder;
    std::vector<std::uint8_t> strip, compressed;
    cv::Mat ordered;
    for (int first = 0, index = 0; first < image.rows; first += rows, ++index) {
        const int count = std::min(rows, image.rows - first);
        strip.resize(count * rowBytes);
        for (int y = 0; y < count; ++y) differenced(image, first + y, layout, ordered, strip.data() + y * rowBytes);
        compressed.clear();
        encoder.encode(strip.data(), strip.size(), compressed);
        if (TIFFWriteRawStrip(tiff, static_cast<std::uint32_t>(index), compressed.data(),
                              static_cast<tmsize_t>(compressed.size())) < 0)
            return false;
    }
    return true;
}

std::string writeFile(int fd, const std::string& name, const cv::Mat& image, const FileLayout& layout) {
    std::string lastError;
    errno = 0;
    TIFF* tiff = openTiffOnCopy(fd, name, "w", lastError);
    if (!tiff) return tiffFailureReason(errno, lastError, kWriterFailed);
    const bool written = setTags(tiff, image, layout) && writeStrips(tiff, image, layout) && TIFFWriteDirectory(tiff) == 1;
    const int failure = errno;
    TIFFClose(tiff);
    // The copy shared the file position: leave it at the start, as the file was given.
    if (written && ::lseek(fd, 0, SEEK_SET) == 0) return {};
    return tiffFailureReason(written ? errno : failure, lastError, kWriterFailed);
}

}  // namespace

bool writesAsTiff(const cv::Mat& image) {
    return (image.depth() == CV_8U || image.depth() == CV_16U) &&
           (image.channels() == 1 || image.channels() == 3 || image.channels() == 4) &&
           image.rows > 0 && image.cols > 0 && image.dims == 2;
}

std::string writeTiff(int fd, const std::string& name, const cv::Mat& image) {
    return writeFile(fd, name, image, layoutOf(image, nullptr));
}

std::string writeTiffWithAlpha(int fd, const std::string& name, const cv::Mat& image, const OpaqueColumns& opaque) {
    if (!writesAsTiff(image) || image.channels() != 3 || opaque.size() != static_cast<std::size_t>(image.rows))
        return kWriterFailed;
    return writeFile(fd, name, image, layoutOf(image, &opaque));
}

}  // namespace stackalign
