// SPDX-License-Identifier: Apache-2.0
#include "image_header.h"

#include "header_bytes.h"
#include "jpeg_header.h"
#include "other_headers.h"
#include "png_header.h"
#include "tiff_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace stackalign {

using namespace headers;

namespace {

// Recognises an image file's format by its first bytes and has that format's reader fill one
// ImageHeader. The file is opened once and its beginning loaded into a FileView; JPEG then goes to
// its library through a stdio stream, while other signatures are tried in turn until one matches.
// A file that cannot be opened, is not regular or matches nothing keeps format Unknown and no
// size.
constexpr std::size_t kHeadBytes = 64 << 10;    // every fixed binary header fits

void readKnownFormat(FileView& file, ImageHeader& header) {
    const std::string head = file.head;
    if (startsWith(head, "II\x2A\0") || startsWith(head, "MM\0\x2A") || startsWith(head, "II\x2B\0") ||
        startsWith(head, "MM\0\x2B")) {
        header.format = ImageFormat::Tiff;
        // A BigTIFF header alone takes 16 bytes, so a shorter file is not handed on.
        if (head.size() >= 16) readTiff(file, header);
        else header.unreadable = true;
    } else if (startsWith(head, "\x89PNG\r\n\x1A\n")) {
        header.format = ImageFormat::Png;
        // Readers given only head cannot look past those first bytes; those given file can read on
        // through its window.
        readPng(head, header);
    } else if (startsWith(head, "RIFF") && head.substr(8, 4) == "WEBP") {
        header.format = ImageFormat::WebP;
        readWebp(head, header);
    } else if (startsWith(head, kCodestream)) {
        header.format = ImageFormat::Jpeg2000;
        readCodestream(head, header);
    } else if (startsWith(head, kJp2Signature)) {
        header.format = ImageFormat::Jpeg2000;
        readJp2(file, header);
    } else if (isNetpbm(head)) {
        header.format = ImageFormat::Netpbm;
        readNetpbm(file, header);
    } else if (isFloatMap(head)) {
        header.format = ImageFormat::FloatMap;
        readFloatMap(file, header);
    } else if (isPam(head)) {
        header.format = ImageFormat::Pam;
        readPam(file, header);
    } else if (startsWith(head, "BM")) {
        header.format = ImageFormat::Bmp;
        readBmp(head, header);
    } else if (startsWith(head, "\x59\xA6\x6A\x95")) {
        header.format = ImageFormat::SunRaster;
        readSunRaster(head, header);
    } else if (startsWith(head, "#?RADIANCE") || startsWith(head, "#?RGBE")) {
        header.format = ImageFormat::Radiance;
        readRadiance(file, header);
    } else if (startsWith(head, "\x76\x2F\x31\x01")) {
        header.format = ImageFormat::OpenExr;
        readOpenExr(file, header);
    }
}

}  // namespace

ImageHeader readImageHeader(const std::string& name) {
    ImageHeader header;
    FileView file;
    // Without O_NONBLOCK, opening a FIFO that has no writer would block before the regular-file
    // check could reject it.
    file.fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return header;
    struct stat info {};
    if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // Needed before any format reader runs, since cover and read refuse whatever lies beyond
        // size.
        file.size = static_cast<std::uint64_t>(info.st_size);
        if (!file.readFully(0, static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kHeadBytes)), file.head))
            file.head.clear();
        // A failed read has cleared head by now, so its zero-filled bytes are never compared with
        // a signature.
        if (startsWith(file.head, "\xFF\xD8\xFF")) {
            header.format = ImageFormat::Jpeg;
            // The duplicate shares its file offset with file.fd. That offset is still 0, because
            // readFully uses pread, so the stream starts at the first byte.
            const int own = ::dup(file.fd);  // fclose closes it
            // If either call fails, the header keeps format Jpeg without a size and is not marked
            // unreadable.
            std::FILE* stream = own >= 0 ? ::fdopen(own, "rb") : nullptr;
            if (stream) {
                readJpeg(stream, header);
                std::fclose(stream);
            } else if (own >= 0) {
                ::close(own);
            }
        } else {
            readKnownFormat(file, header);
        }
    }
    ::close(file.fd);
    return header;
}

}  // namespace stackalign
