/*
 * Recognises an image format by the file's first eight bytes and takes the dimensions from the
 * header in the way that format needs: through libjpeg, through libtiff, or straight from fixed
 * offsets for PNG. Each path multiplies width by height in 64 bits, so that two large 32-bit sides
 * cannot wrap to a small count. Failures end as 0, which callers must read as "not known" rather
 * than as an empty image. The floating-point test uses the same signature read but looks no
 * further than those bytes.
 */
#include "image_header.h"

#include <csetjmp>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <jpeglib.h>
#include <tiffio.h>

#include <array>
#include <memory>

namespace stackalign {

namespace {

constexpr std::size_t kSignatureBytes = 8;
const unsigned char kJpegSignature[] = {0xFF, 0xD8, 0xFF};
const unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
const unsigned char kTiffLittleEndian[] = {'I', 'I', 0x2A, 0x00};
const unsigned char kTiffBigEndian[] = {'M', 'M', 0x00, 0x2A};
const unsigned char kColourFloatMap[] = {'P', 'F'};
const unsigned char kGreyFloatMap[] = {'P', 'f'};
const unsigned char kOpenExr[] = {0x76, 0x2F, 0x31, 0x01};
constexpr long kPngSizeOffset = 16;  // signature, chunk length, "IHDR", then width and height

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// N comes from the signature array and must not exceed kSignatureBytes, or the comparison would
// read past head. The signatures are brace lists, not string literals, so no closing zero is
// compared.
template <std::size_t N>
bool startsWith(const std::array<unsigned char, kSignatureBytes>& head, const unsigned char (&signature)[N]) {
    return std::memcmp(head.data(), signature, N) == 0;
}

// Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
// overflow when shifted by 24. The bytes 00 00 04 00 give 1024.
std::uint32_t bigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

// The library's part must stay the first member: leaveHeader gets a pointer to it and casts that
// to the whole structure to reach the jump buffer.
struct JpegErrors {
    jpeg_error_mgr library;
    std::jmp_buf failed;
};

// Replaces libjpeg's own error exit, which would end the process. The library expects this handler
// not to return, hence the jump.
void leaveHeader(j_common_ptr decoder) { std::longjmp(reinterpret_cast<JpegErrors*>(decoder->err)->failed, 1); }

// Holds no object with a destructor: a failure jumps back here from inside the library.
std::uint64_t jpegPixels(std::FILE* file) {
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = jpeg_std_error(&errors.library);
    errors.library.error_exit = leaveHeader;
    // The jump target is set before the first decoder call, so that a failure in any of the calls
    // below finds it filled.
    if (setjmp(errors.failed)) {
        jpeg_destroy_decompress(&decoder);
        return 0;
    }
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    const std::uint64_t pixels = std::uint64_t{decoder.image_width} * decoder.image_height;
    jpeg_destroy_decompress(&decoder);
    return pixels;
}

std::uint64_t pngPixels(std::FILE* file) {
    unsigned char size[8];
    if (std::fseek(file, kPngSizeOffset, SEEK_SET) != 0 || std::fread(size, 1, sizeof size, file) != sizeof size)
        return 0;
    return std::uint64_t{bigEndian32(size)} * bigEndian32(size + 4);
}

// "r" and no mapping: only the first directory is read.
std::uint64_t tiffPixels(const std::string& name) {
    TIFF* tiff = TIFFOpen(name.c_str(), "rm");
    if (!tiff) return 0;
    std::uint32_t width = 0, height = 0;
    const bool sized = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFClose(tiff);
    return sized ? std::uint64_t{width} * height : 0;
}

// A file that did not open or has fewer than eight bytes gives false, and both callers then treat
// it as no known format.
bool readSignature(const File& file, std::array<unsigned char, kSignatureBytes>& head) {
    return file && std::fread(head.data(), 1, head.size(), file.get()) == head.size();
}

}  // namespace

bool holdsFloatingPointSamples(const std::string& name) {
    File file(std::fopen(name.c_str(), "rb"));
    std::array<unsigned char, kSignatureBytes> head{};
    if (!readSignature(file, head)) return false;
    // Two letters alone are a weak signature, so whitespace must follow them; other text that
    // happens to start with "PF" is not taken for a float map.
    const bool floatMap = (startsWith(head, kColourFloatMap) || startsWith(head, kGreyFloatMap)) &&
                          std::isspace(head[2]);
    return floatMap || startsWith(head, kOpenExr);
}

std::uint64_t storedPixelCount(const std::string& name) {
    File file(std::fopen(name.c_str(), "rb"));
    std::array<unsigned char, kSignatureBytes> head{};
    if (!readSignature(file, head)) return 0;
    // libtiff opens the file again by name, so this branch does not use the stream's position.
    if (startsWith(head, kTiffLittleEndian) || startsWith(head, kTiffBigEndian)) return tiffPixels(name);
    // Reading the signature moved the stream eight bytes on, and libjpeg must see the file from
    // its first byte. pngPixels seeks from the start itself.
    std::rewind(file.get());
    if (startsWith(head, kJpegSignature)) return jpegPixels(file.get());
    if (startsWith(head, kPngSignature)) return pngPixels(file.get());
    return 0;
}

}  // namespace stackalign
