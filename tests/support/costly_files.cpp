// SPDX-License-Identifier: Apache-2.0
#include "costly_files.h"

#include "tool_runner.h"

#include <opencv2/imgcodecs.hpp>

#include <tiffio.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace testsupport {

// Group 4 codes each row by its differences from the row above, so the equal rows inside a band of
// squares, or a blank page, take very few bytes.
void writeBilevelTiff(const std::filesystem::path& path, cv::Size size, int block, unsigned seed) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) throw std::runtime_error("cannot write " + path.string());
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(size.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(size.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(size.height));
    // Rounds up so that a partial square at the right edge has its colour too: width 100 with
    // squares of 32 gives 4. Block 0 skips the division.
    const int blocksAcross = block > 0 ? (size.width + block - 1) / block : 0;
    std::mt19937 random(seed);
    std::vector<char> blackBlocks(static_cast<std::size_t>(blocksAcross));
    // Eight pixels to a byte, rounded up. The zeros it starts with are white under MINISWHITE, so
    // block 0 writes this row unchanged.
    std::vector<unsigned char> row(static_cast<std::size_t>((size.width + 7) / 8));
    bool written = true;
    for (int y = 0; y < size.height && written; ++y) {
        // Colours are drawn only on a band's first row; the band's other rows reuse the buffer.
        if (block > 0 && y % block == 0) {
            for (char& black : blackBlocks) black = static_cast<char>(random() % 2);
            std::fill(row.begin(), row.end(), 0);
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
            for (int x = 0; x < size.width; ++x)
                if (blackBlocks[static_cast<std::size_t>(x / block)]) row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
        written = TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
    TIFFClose(tiff);
    // Thrown after TIFFClose, so a failed write does not leak the handle.
    if (!written) throw std::runtime_error("cannot write " + path.string());
}

std::string truncatedJpegClaiming(cv::Size size) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", texturedImage({64, 48}, 5), bytes);
    std::string jpeg(bytes.begin(), bytes.end());
    // The marker of a baseline frame header, which holds the declared size.
    const std::size_t frame = jpeg.find("\xFF\xC0");
    if (frame == std::string::npos) throw std::runtime_error("no baseline frame header");
    constexpr std::size_t kHeightOffset = 5;  // marker, length, precision, then height and width
    // Only these four bytes change, high byte first: a height of 3000 is written as 0x0B, 0xB8.
    // Each side must fit in 16 bits.
    jpeg[frame + kHeightOffset] = static_cast<char>(size.height >> 8);
    jpeg[frame + kHeightOffset + 1] = static_cast<char>(size.height & 0xFF);
    jpeg[frame + kHeightOffset + 2] = static_cast<char>(size.width >> 8);
    jpeg[frame + kHeightOffset + 3] = static_cast<char>(size.width & 0xFF);
    return jpeg;
}

}  // namespace testsupport
