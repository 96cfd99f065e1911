// SPDX-License-Identifier: Apache-2.0
#include "tiff_header.h"

#include "tiff_opening.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace stackalign::headers {

namespace {

constexpr std::uint16_t kIccTag = 34675;
// No directory of a real file needs more at once (its strip offsets, its metadata); a colour
// profile claiming more is left out, as when the image is decoded.
constexpr tmsize_t kLargestTiffAllocation = tmsize_t{16} << 20;

std::uint64_t tiffTypeBytes(std::uint64_t type) {
    switch (type) {
        case 3: case 8: return 2;                             // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;           // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // rationals, DOUBLE, 64-bit
        default: return 1;                                    // BYTE, ASCII, SBYTE, UNDEFINED
    }
}

// The ICC tag's size from the directory itself: the library would read the data whole. Of a tag
// given twice the library keeps the first.
void readTiffProfile(FileView& file, ImageHeader& header) {
    const bool bigEndian = file.head[0] == 'M';
    const bool big = unsignedAt(file.head, 2, 2, bigEndian) == 43;
    const std::size_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, fieldBytes = big ? 8 : 4;
    std::string bytes;
    const std::uint64_t directory = unsignedAt(file.head, big ? 8 : 4, fieldBytes, bigEndian);
    if (!file.read(directory, countBytes, bytes)) return;
    const std::uint64_t entries = std::min<std::uint64_t>(unsignedAt(bytes, 0, countBytes, bigEndian), 0xFFFF);
    if (!file.read(directory + countBytes, entries * entryBytes, bytes)) return;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::size_t at = e * entryBytes;
        if (unsignedAt(bytes, at, 2, bigEndian) != kIccTag) continue;
        const std::uint64_t type = unsignedAt(bytes, at + 2, 2, bigEndian);
        const std::uint64_t count = unsignedAt(bytes, at + 4, fieldBytes, bigEndian);
        header.profileBytes = count > kHuge ? kHuge : count * tiffTypeBytes(type);
        const std::uint64_t offset =
            header.profileBytes <= fieldBytes ? 0 : unsignedAt(bytes, at + 4 + fieldBytes, fieldBytes, bigEndian);
        header.profileBeyondEnd = offset + header.profileBytes > file.size;
        return;
    }
}

// Size, tiles and sample format as the library gives them to the decoder: the first of a tag
// given twice, a value of any integer type, the tiles as they are declared.
void readTiffDirectory(const FileView& file, ImageHeader& header) {
    std::string lastError;  // the decoder has its own say when the image is read
    const TiffOptions options = quietTiffOptions(lastError);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kLargestTiffAllocation);
    const int own = ::dup(file.fd);  // the library closes it
    TIFF* tiff = own >= 0 ? TIFFFdOpenExt(own, "header", "rm", options.get()) : nullptr;
    if (!tiff) {
        if (own >= 0) ::close(own);
        header.unreadable = true;
        return;
    }
    std::uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height))
        setSize(header, width, height);
    else
        header.unreadable = true;
    std::uint32_t tileWidth = 0, tileHeight = 0;
    if (TIFFIsTiled(tiff) && TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) &&
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight)) {
        header.tileWidth = tileWidth;
        header.tileHeight = tileHeight;
    }
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT, photometric = 0, sampleBits = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &sampleBits);
    if (sampleFormat == SAMPLEFORMAT_IEEEFP) header.floatSampleBits = sampleBits;
    // LogL and LogLuv: floating-point intensities, as the image reader writes float images.
    header.floatingPoint = sampleFormat == SAMPLEFORMAT_IEEEFP || photometric == PHOTOMETRIC_LOGL ||
                           photometric == PHOTOMETRIC_LOGLUV;
    TIFFClose(tiff);
}

}  // namespace

void readTiff(FileView& file, ImageHeader& header) {
    header.tiff = true;
    readTiffProfile(file, header);
    readTiffDirectory(file, header);
}

}  // namespace stackalign::headers
