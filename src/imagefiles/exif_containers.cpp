// SPDX-License-Identifier: Apache-2.0
#include "exif_containers.h"

#include <unistd.h>

#include <zlib.h>

#include <string>

namespace stackalign {

namespace {

// JPEG: the first APP1 segment that starts "Exif\0", before the image data.
constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kEndOfImage = 0xD9;
constexpr unsigned char kApp1 = 0xE1;
constexpr char kExifIdentifier[] = "Exif\0";  // and one more byte, 0 by the standard
constexpr std::size_t kExifIdentifierBytes = 6;
// Bounds the walk, since each step costs a read and a file can consist of nothing but tiny
// segments.
constexpr int kMostJpegSegments = 10000;

// These markers carry no length field; taking the bytes after them as one would send the walk to a
// wrong offset.
bool standalone(unsigned char marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

}  // namespace

CameraMetadata readJpegMetadata(int fd, std::uint64_t size) {
    // Starts just after the two-byte start-of-image marker, which is not checked here.
    std::uint64_t offset = 2;
    unsigned char head[4];
    for (int segment = 0; segment < kMostJpegSegments && offset + sizeof head <= size; ++segment) {
        if (::pread(fd, head, sizeof head, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof head) ||
            head[0] != kMarker || head[1] == kStartOfScan || head[1] == kEndOfImage)
            break;
        // 0xFF after 0xFF is a fill byte: moving on by one lets the second 0xFF be tried as the
        // start of the marker.
        if (head[1] == kMarker || standalone(head[1])) {
            offset += head[1] == kMarker ? 1 : 2;
            continue;
        }
        // The length is big-endian and counts its own two bytes but not the marker: 00 10 means
        // 16, so 14 bytes of body, with the next marker at offset + 18. A value below 2 would make
        // the body size wrap around.
        const std::size_t length = std::size_t{head[2]} << 8 | head[3];
        if (length < 2) break;
        if (head[1] == kApp1 && length >= 2 + kExifIdentifierBytes) {
            std::string body(length - 2, '\0');
            if (::pread(fd, body.data(), body.size(), static_cast<off_t>(offset + 4)) !=
                static_cast<ssize_t>(body.size()))
                return {{}, "it ends beyond the end of the file", true};
            // Only five bytes are compared, the zero after "Exif" included; the sixth is skipped
            // whatever it holds. An APP1 segment with another identifier falls through and the
            // walk goes on.
            if (body.compare(0, 5, kExifIdentifier, 5) == 0)
                return parseCameraMetadata(body.substr(kExifIdentifierBytes));
        }
        offset += 2 + length;
    }
    return {};
}

namespace {

// PNG: the eXIf chunk before the image data, its checksum checked.
constexpr std::size_t kPngChunkHeader = 8;
constexpr std::size_t kPngChecksum = 4;
constexpr int kMostPngChunks = 10000;

std::uint32_t bigEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

CameraMetadata readPngMetadata(int fd, std::uint64_t size) {
    // The signature is stepped over without being checked.
    std::uint64_t offset = kPngSignatureBytes;
    unsigned char header[kPngChunkHeader];
    for (int chunk = 0; chunk < kMostPngChunks && offset + kPngChunkHeader <= size; ++chunk) {
        if (::pread(fd, header, sizeof header, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof header))
            break;
        const std::uint32_t length = bigEndian32(header);
        const std::string type(reinterpret_cast<const char*>(header + 4), 4);
        if (type == "IDAT" || type == "IEND") break;
        if (type == "eXIf") {
            // Tested before the buffer is made, as the length comes from the file and can claim
            // almost 4 GiB.
            if (length > kLargestCameraMetadata)
                return {{}, "it takes more than " + std::to_string(kLargestCameraMetadata >> 20) + " MiB", true};
            std::string body(length + kPngChecksum, '\0');
            if (::pread(fd, body.data(), body.size(), static_cast<off_t>(offset + kPngChunkHeader)) !=
                static_cast<ssize_t>(body.size()))
                return {{}, "it ends beyond the end of the file", true};
            // The checksum covers the chunk's type and data but not its length field, hence the
            // start at header + 4.
            uLong checksum = crc32(crc32(0L, Z_NULL, 0), header + 4, 4);
            checksum = crc32(checksum, reinterpret_cast<const Bytef*>(body.data()), length);
            if (bigEndian32(reinterpret_cast<const unsigned char*>(body.data()) + length) != checksum)
                return {{}, "its chunk fails its checksum", true};
            // Drops the four checksum bytes that were read along with the data, so that the parser
            // sees the EXIF block alone.
            body.resize(length);
            return parseCameraMetadata(body);
        }
        // Added up in 64 bits, so a huge length cannot wrap and send the walk backwards; the loop
        // condition then ends it.
        offset += kPngChunkHeader + std::uint64_t{length} + kPngChecksum;
    }
    return {};
}

}  // namespace stackalign
