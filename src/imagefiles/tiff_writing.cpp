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

std::size_t rowBytesOf(const cv::Mat& image) { return static_cast<std::size_t>(image.cols) * image.elemSize(); }

int rowsPerStrip(const cv::Mat& image) {
    return std::max(1, std::min(image.rows, static_cast<int>(kStripBytes / rowBytesOf(image))));
}

bool setTags(TIFF* tiff, const cv::Mat& image) {
    const int channels = image.channels();
    return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.cols) == 1 &&
           TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.rows) == 1 &&
           TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(image.elemSize1() * 8)) == 1 &&
           TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1 &&
           TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(image)) == 1 &&
           TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1;
}

// Row y in the file's sample order (RGB, RGBA or grey), each sample less the same sample of the
// pixel before it (modulo 256 or 65536), as horizontal differencing stores it; 16-bit samples in
// this machine's byte order, which is the file's.
template <typename Sample>
void differencedRow(const cv::Mat& image, int y, cv::Mat& ordered, std::uint8_t* out) {
    const cv::Mat row = image.row(y);
    if (image.channels() == 3) cv::cvtColor(row, ordered, cv::COLOR_BGR2RGB);
    else if (image.channels() == 4) cv::cvtColor(row, ordered, cv::COLOR_BGRA2RGBA);
    else row.copyTo(ordered);
    const Sample* in = ordered.ptr<Sample>();
    Sample* differences = reinterpret_cast<Sample*>(out);
    const int step = image.channels(), size = image.cols * step;
    std::copy(in, in + step, differences);
    for (int i = step; i < size; ++i) differences[i] = static_cast<Sample>(in[i] - in[i - step]);
}

bool writeStrips(TIFF* tiff, const cv::Mat& image) {
    const int rows = rowsPerStrip(image);
    const std::size_t rowBytes = rowBytesOf(image);
    const auto differenced = image.depth() == CV_16U ? differencedRow<std::uint16_t> : differencedRow<std::uint8_t>;
    LzwStripEncoder encoder;
    std::vector<std::uint8_t> strip, compressed;
    cv::Mat ordered;
    for (int first = 0, index = 0; first < image.rows; first += rows, ++index) {
        const int count = std::min(rows, image.rows - first);
        strip.resize(count * rowBytes);
        for (int y = 0; y < count; ++y) differenced(image, first + y, ordered, strip.data() + y * rowBytes);
        compressed.clear();
        encoder.encode(strip.data(), strip.size(), compressed);
        if (TIFFWriteRawStrip(tiff, static_cast<std::uint32_t>(index), compressed.data(),
                              static_cast<tmsize_t>(compressed.size())) < 0)
            return false;
    }
    return true;
}

}  // namespace

bool writesAsTiff(const cv::Mat& image) {
    return (image.depth() == CV_8U || image.depth() == CV_16U) &&
           (image.channels() == 1 || image.channels() == 3 || image.channels() == 4) &&
           image.rows > 0 && image.cols > 0 && image.dims == 2;
}

std::string writeTiff(int fd, const std::string& name, const cv::Mat& image) {
    std::string lastError;
    errno = 0;
    TIFF* tiff = openTiffOnCopy(fd, name, "w", lastError);
    if (!tiff) return tiffFailureReason(errno, lastError, kWriterFailed);
    const bool written = setTags(tiff, image) && writeStrips(tiff, image) && TIFFWriteDirectory(tiff) == 1;
    const int failure = errno;
    TIFFClose(tiff);
    // The copy shared the file position: leave it at the start, as the file was given.
    if (written && ::lseek(fd, 0, SEEK_SET) == 0) return {};
    return tiffFailureReason(written ? errno : failure, lastError, kWriterFailed);
}

}  // namespace stackalign
