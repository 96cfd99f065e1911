// SPDX-License-Identifier: Apache-2.0
#include "colour_profile.h"

#include "tiff_opening.h"

#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <csetjmp>
#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace stackalign {

namespace {

// Finds the ICC profile embedded in an image file, and can write one into a TIFF. Reading picks
// the codec from the file's first bytes, not from its name, and passes the open descriptor on to
// that codec's side, which then owns it. A PNG's profile must also pass a checksum walk over the
// raw chunks. The result is returned only when its own header declares RGB data, so a failed
// reader ends like a file without a profile, in an empty string. Writing works on a descriptor the
// caller has already opened and reports failure as text.
constexpr std::size_t kSignatureBytes = 8;
constexpr unsigned char kJpegSignature[] = {0xFF, 0xD8, 0xFF};
constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kTiffLittleEndian[] = {'I', 'I'};
constexpr unsigned char kTiffBigEndian[] = {'M', 'M'};
constexpr int kIccSegment = JPEG_APP0 + 2;
// A JPEG segment states its length in 16 bits, so this limit keeps every segment whole; a smaller
// one could cut pieces out of a long profile.
constexpr unsigned kLongestSegment = 0xFFFF;
// The profile header holds the colour space of the data it describes at this offset.
constexpr std::size_t kColourSpaceOffset = 16;
constexpr std::size_t kProfileHeaderBytes = 128;
constexpr char kRgbColourSpace[] = "RGB ";

template <std::size_t N>
bool startsWith(const unsigned char* bytes, std::size_t size, const unsigned char (&signature)[N]) {
    return size >= N && std::memcmp(bytes, signature, N) == 0;
}

// The size test comes first because compare throws when its offset lies beyond the end of the
// string, as it would for an empty profile. The four bytes compared, 16 to 19, include the
// trailing space.
bool describesRgb(const std::string& profile) {
    return profile.size() >= kProfileHeaderBytes &&
           profile.compare(kColourSpaceOffset, std::strlen(kRgbColourSpace), kRgbColourSpace) == 0;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libjpeg ends a failed call through error_exit, which must not return: it jumps back to the
// reader. Warnings and traces go nowhere.
struct JpegErrors {
    // Must stay the first member: leaveJpeg gets only a pointer to the manager and casts it back
    // to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf failed;
};

[[noreturn]] void leaveJpeg(j_common_ptr codec) {
    std::longjmp(reinterpret_cast<JpegErrors*>(codec->err)->failed, 1);
}

void silenceJpeg(j_common_ptr) {}

// Only C objects live between the jump point and the jumps; the profile's buffer exists only
// after the last call that can jump.
bool readJpegProfile(std::FILE* file, std::string& profile) {
    jpeg_decompress_struct codec;
    JpegErrors errors;
    codec.err = jpeg_std_error(&errors.manager);
    // Set after jpeg_std_error, which fills in every handler and would overwrite these two.
    errors.manager.error_exit = leaveJpeg;
    errors.manager.output_message = silenceJpeg;
    if (setjmp(errors.failed)) {
        jpeg_destroy_decompress(&codec);
        return false;
    }
    jpeg_create_decompress(&codec);
    jpeg_stdio_src(&codec, file);
    // Must precede jpeg_read_header, which otherwise skips the APP2 segments without keeping them.
    jpeg_save_markers(&codec, kIccSegment, kLongestSegment);
    jpeg_read_header(&codec, TRUE);
    JOCTET* data = nullptr;
    unsigned int length = 0;
    const bool found = jpeg_read_icc_profile(&codec, &data, &length);
    jpeg_destroy_decompress(&codec);
    if (found) profile.assign(reinterpret_cast<const char*>(data), length);
    // The library allocates the joined profile with malloc, apart from the codec's own memory, so
    // it outlives the destroy above and is released here. With no profile the pointer is null and
    // free does nothing.
    std::free(data);
    return found;
}

// libpng's error callback must not return either.
[[noreturn]] void leavePng(png_structp codec, png_const_charp) { png_longjmp(codec, 1); }

void silencePng(png_structp, png_const_charp) {}

bool readPngProfile(std::FILE* file, std::string& profile) {
    png_structp codec = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, leavePng, silencePng);
    if (!codec) return false;
    png_infop info = png_create_info_struct(codec);
    // A failed info allocation and a later jump from libpng share this cleanup; the destroy call
    // accepts a null info.
    if (!info || setjmp(png_jmpbuf(codec))) {
        png_destroy_read_struct(&codec, &info, nullptr);
        return false;
    }
    png_init_io(codec, file);
    png_read_info(codec, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 length = 0;
    const bool found = png_get_iCCP(codec, info, &name, &compression, &data, &length) != 0;
    // The data belongs to info, so it is copied before the destroy call releases it.
    if (found) profile.assign(reinterpret_cast<const char*>(data), length);
    png_destroy_read_struct(&codec, &info, nullptr);
    return found;
}

// libpng takes the profile before it checks the chunk's checksum, and keeps it when the check
// fails: the chunk is checked here, before the image data where the reader looks for it.
constexpr std::size_t kPngChunkHeader = 8;  // length and type
constexpr std::size_t kPngChecksum = 4;
// Bounds the walk through a file made of endless tiny chunks.
constexpr int kMostPngChunks = 10000;
constexpr std::size_t kChecksumBlock = 64 << 10;

// Reads with pread at its own offsets, so neither the position libpng left nor the stream's
// buffering matters.
bool pngProfileChunkIntact(int fd) {
    off_t offset = kSignatureBytes;
    unsigned char header[kPngChunkHeader];
    for (int chunk = 0; chunk < kMostPngChunks; ++chunk) {
        if (::pread(fd, header, sizeof header, offset) != static_cast<ssize_t>(sizeof header)) return false;
        const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                     std::uint32_t{header[2]} << 8 | header[3];
        const std::string type(reinterpret_cast<const char*>(header + 4), 4);
        if (type == "IDAT" || type == "IEND") return false;
        if (type != "iCCP") {
            // Steps over header, data and checksum: a 13-byte IHDR at offset 8 puts the next chunk
            // at 8 + 8 + 13 + 4 = 33.
            offset += static_cast<off_t>(kPngChunkHeader + length + kPngChecksum);
            continue;
        }
        if (length > kLargestColourProfile) return false;
        // A PNG checksum covers the type and the data but not the length field, so it starts with
        // the four type bytes.
        uLong checksum = crc32(crc32(0L, Z_NULL, 0), header + 4, 4);
        // The extra four bytes leave room for the stored checksum even when the chunk is empty.
        std::vector<unsigned char> block(std::min<std::size_t>(length, kChecksumBlock) + kPngChecksum);
        off_t at = offset + static_cast<off_t>(kPngChunkHeader);
        for (std::uint32_t left = length; left > 0;) {
            const std::size_t part = std::min<std::size_t>(left, kChecksumBlock);
            if (::pread(fd, block.data(), part, at) != static_cast<ssize_t>(part)) return false;
            checksum = crc32(checksum, block.data(), static_cast<uInt>(part));
            left -= static_cast<std::uint32_t>(part);
            at += static_cast<off_t>(part);
        }
        if (::pread(fd, block.data(), kPngChecksum, at) != static_cast<ssize_t>(kPngChecksum)) return false;
        const uLong stored = uLong{block[0]} << 24 | uLong{block[1]} << 16 | uLong{block[2]} << 8 | block[3];
        return stored == checksum;
    }
    return false;
}

// Takes over the descriptor: libtiff closes it.
bool readTiffProfile(int fd, const std::string& name, std::string& profile) {
    std::string lastError;
    const auto options = quietTiffOptions(lastError);
    // A profile tag claiming more is left unread (the library would read it whole otherwise).
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kLargestColourProfile));
    TIFF* tiff = TIFFFdOpenExt(fd, name.c_str(), "r", options.get());
    if (!tiff) {
        ::close(fd);
        return false;
    }
    uint32_t length = 0;
    void* data = nullptr;
    const bool found = TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &data) == 1 && data;
    // The pointer leads into libtiff's memory, so the bytes are copied before TIFFClose.
    if (found) profile.assign(static_cast<const char*>(data), length);
    TIFFClose(tiff);
    return found;
}

}  // namespace

std::string readColourProfile(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    unsigned char signature[kSignatureBytes] = {};
    // pread leaves the descriptor's position at 0, where the codecs start reading.
    const ssize_t got = ::pread(fd, signature, sizeof signature, 0);
    const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
    std::string profile;
    if (startsWith(signature, size, kTiffLittleEndian) || startsWith(signature, size, kTiffBigEndian)) {
        readTiffProfile(fd, name, profile);
    } else if (startsWith(signature, size, kJpegSignature) || startsWith(signature, size, kPngSignature)) {
        // From here the stream owns the descriptor and closes it on leaving the block; only a
        // failed fdopen leaves that to this function.
        File file(::fdopen(fd, "rb"));
        if (!file) {
            ::close(fd);
            return {};
        }
        // The PNG check runs only after a profile was found, and while the stream still holds the
        // descriptor open.
        if (startsWith(signature, size, kJpegSignature)) readJpegProfile(file.get(), profile);
        else if (readPngProfile(file.get(), profile) && !pngProfileChunkIntact(::fileno(file.get()))) profile.clear();
    } else {
        ::close(fd);
    }
    return describesRgb(profile) ? profile : std::string();
}

std::string attachColourProfile(int fd, const std::string& name, const std::string& profile) {
    std::string lastError;
    // Cleared so that an error left by some earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    TIFF* tiff = openTiffOnCopy(fd, name, "r+", lastError);
    bool written = tiff != nullptr;
    if (written) {
        // The directory grows by a tag, so it is written anew at the end of the file and the pixel
        // data stays where it is.
        written = TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data()) == 1 &&
                  TIFFRewriteDirectory(tiff) == 1;
        TIFFClose(tiff);
    }
    if (written) return {};
    return tiffFailureReason(errno, lastError, "cannot add the colour profile");
}

}  // namespace stackalign
