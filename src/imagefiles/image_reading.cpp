// SPDX-License-Identifier: Apache-2.0
#include "image_reading.h"

#include "colour_profile.h"
#include "decoder_messages.h"
#include "image_decoding.h"
#include "image_header.h"
#include "tiff_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace stackalign {

namespace {

// Only a regular file (or a link to one) is an image: a FIFO would block the run in its first
// open, a device would never end. The check itself opens without waiting for a writer.
bool identify(const std::string& name, FileIdentity& identity) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) return false;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modifiedNanoseconds = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
    return true;
}

// A decoder may only say that it failed when memory ran out (the WebP and JPEG 2000 readers
// do): a file whose header was read is decoded again only in thought, by asking for about what
// its decoding takes. When even that is refused, the failure was the memory's, not the file's.
constexpr std::uint64_t kDecodingBytesPerPixel = 16;  // the decoder's buffers and the image

void checkMemoryForDecoding(std::uint64_t pixels, SampleDepth depth) {
    const std::uint64_t bytesPerSample = depth == SampleDepth::Sixteen ? 2 : 1;
    void* room = std::malloc(pixels * kDecodingBytesPerPixel * bytesPerSample);
    if (!room) throw std::bad_alloc();
    std::free(room);
}

// The decoder throws on some unreadable headers; a failed allocation is not one of them. A TIFF
// profile larger than any real one is read past: the image reader would read it whole (and
// such a file is read at 8 bits, whatever the run's depth). TIFF files of IEEE floating-point
// samples are decoded by the TIFF library: the image reader refuses all of them but 32-bit RGB
// (a strip or tile may hold the whole image, each of its pixels up to four 64-bit samples).
constexpr std::uint64_t kLargestTiffPixelBytes = 4 * 8;

cv::Mat decode(const std::string& name, const ImageHeader& header, SampleDepth depth) {
    try {
        if (header.tiff && header.profileBytes > kLargestColourProfile && !header.profileBeyondEnd)
            return loadTiffWithinLimit(name, kLargestColourProfile);
        if (header.tiff && (header.floatSampleBits == 16 || header.floatSampleBits == 32 || header.floatSampleBits == 64))
            return loadFloatTiff(name, kLargestColourProfile + header.pixels() * kLargestTiffPixelBytes,
                                 depth == SampleDepth::Sixteen);
        if (depth == SampleDepth::Sixteen) return loadDeepImage(name);
        return header.floatingPoint ? loadFloatImage(name) : loadImage(name);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        return {};
    }
}

// The decoder sets a TIFF tile aside whole, even where it lies beyond the image. Tiles come in
// multiples of 16 pixels, and writers use a default side of a few hundred pixels whatever the
// image's size: a tile larger than that and than the image is only what a forged file claims.
constexpr std::uint64_t kTileMultiple = 16;
constexpr std::uint64_t kLargestDefaultTileSide = 1024;

bool tileSideFits(std::uint64_t tile, std::uint64_t image) {
    const std::uint64_t imageInTiles = (image + kTileMultiple - 1) / kTileMultiple * kTileMultiple;
    return tile <= std::max(imageInTiles, kLargestDefaultTileSide);
}

// What the header lets the decoder set aside: within the frame limit, tiles within the image.
bool headerWithinLimits(const ImageHeader& header) {
    return !header.unreadable && header.pixels() <= kLargestFramePixels &&
           tileSideFits(header.tileWidth, header.width) && tileSideFits(header.tileHeight, header.height) &&
           header.tileWidth * header.tileHeight <= kLargestFramePixels;
}

// What each decoder holds beside the decoded image, in bytes a pixel, as measured on frames of
// 24 megapixels: the JPEG, PNG and uncompressed decoders write straight into the image; the TIFF
// decoder sets a strip or tile aside in four samples a pixel (a whole-image strip of a bilevel
// file included), WebP its own picture, JPEG 2000 its 32-bit components, and the floating-point
// formats their samples as floats before they are scaled.
std::uint64_t decoderBytesPerPixel(const ImageHeader& header) {
    constexpr std::uint64_t kTiff = 4, kWebP = 6, kJpeg2000 = 14, kFloatingPoint = 22, kWideFloatTiff = 40;
    if (header.tiff && header.floatSampleBits == 64) return kWideFloatTiff;
    if (header.floatingPoint) return kFloatingPoint;
    switch (header.format) {
    case ImageFormat::Tiff: return kTiff;
    case ImageFormat::WebP: return kWebP;
    case ImageFormat::Jpeg2000: return kJpeg2000;
    default: return 0;
    }
}

DecodingCost decodingCost(const ImageHeader& header, SampleDepth depth) {
    constexpr std::uint64_t kChannels = 3;
    const std::uint64_t sampleBytes = depth == SampleDepth::Sixteen ? 2 : 1;
    return {header.width, header.height, header.pixels() * (kChannels * sampleBytes + decoderBytesPerPixel(header))};
}

}  // namespace

InputImage readInputImage(const std::string& name, SampleDepth depth, const BeforeDecoding& beforeDecoding) {
    InputImage input;
    input.depth = depth;
    if (!identify(name, input.identity)) return input;
    const ImageHeader header = readImageHeader(name);
    if (!headerWithinLimits(header)) return input;
    if (header.tiff && (header.profileBytes > kLargestColourProfile || header.profileBeyondEnd))
        input.unsoundProfileBytes = header.profileBytes;
    if (beforeDecoding) beforeDecoding(decodingCost(header, depth));
    DecoderMessages messages;
    input.image = decode(name, header, depth);
    if (input.image.total() > kLargestFramePixels) input.image.release();
    if (input.image.empty() && header.pixels() > 0) checkMemoryForDecoding(header.pixels(), depth);
    input.messages = messages.messages();
    input.truncated = messages.endedEarly();
    return input;
}

cv::Mat readInputImageAgain(const std::string& name, const InputImage& first, const BeforeDecoding& beforeDecoding) {
    InputImage again = readInputImage(name, first.depth, beforeDecoding);
    FileIdentity after;
    const bool unchanged = identify(name, after) && after == first.identity && again.identity == first.identity;
    if (!unchanged || again.messages != first.messages) return {};
    return again.image;
}

}  // namespace stackalign
