// SPDX-License-Identifier: Apache-2.0
#include "jpeg_header.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace stackalign::headers {

namespace {

// ---- JPEG, through the library: the frame header may come after any number of segments ----

struct JpegErrors {
    jpeg_error_mgr library;
    std::jmp_buf failed;
};

void leaveHeader(j_common_ptr decoder) { std::longjmp(reinterpret_cast<JpegErrors*>(decoder->err)->failed, 1); }

}  // namespace

// Holds no object with a destructor: a failure jumps back here from inside the library.
void readJpeg(std::FILE* file, ImageHeader& header) {
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = jpeg_std_error(&errors.library);
    errors.library.error_exit = leaveHeader;
    if (setjmp(errors.failed)) {
        jpeg_destroy_decompress(&decoder);
        header.unreadable = true;
        return;
    }
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    if (jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK) setSize(header, decoder.image_width, decoder.image_height);
    else header.unreadable = true;
    jpeg_destroy_decompress(&decoder);
}

// ---- JPEG 2000: the image size of the codestream; in JP2, the codestream's box ----

void readCodestream(std::string_view siz, ImageHeader& header) {
    constexpr std::size_t kImageSize = 8, kSizeBytes = 24;  // marker, length, capabilities
    if (siz.size() < kImageSize + kSizeBytes || !startsWith(siz, kCodestream)) {
        header.unreadable = true;
        return;
    }
    const std::uint64_t right = big32(siz, kImageSize), bottom = big32(siz, kImageSize + 4);
    const std::uint64_t left = big32(siz, kImageSize + 8), top = big32(siz, kImageSize + 12);
    if (right <= left || bottom <= top) header.unreadable = true;
    else setSize(header, right - left, bottom - top);
}

// Box after box, however many come before the codestream, as the decoder walks them: each takes
// at least its 8 bytes of the file, so the walk ends with the file.
void readJp2(FileView& file, ImageHeader& header) {
    constexpr std::size_t kBoxHeader = 8, kLongBoxHeader = 16, kSizBytes = 40;
    std::uint64_t offset = kJp2Signature.size();
    std::string box;
    while (file.read(offset, kBoxHeader, box)) {
        std::uint64_t length = big32(box, 0);
        const std::string type = box.substr(4, 4);
        std::uint64_t content = offset + kBoxHeader;
        if (length == 1) {
            if (!file.read(offset, kLongBoxHeader, box)) break;
            length = unsignedAt(box, kBoxHeader, 8, true);
            content = offset + kLongBoxHeader;
        }
        if (type == "jp2c") {
            std::string siz;
            if (!file.read(content, kSizBytes, siz)) siz.clear();
            readCodestream(siz, header);
            return;
        }
        // 0: the last box, which is not the codestream; a length shorter than the box's header or
        // beyond the end of the file cannot be followed.
        if (length < content - offset || length > file.size - offset) break;
        offset += length;
    }
    header.unreadable = true;
}

}  // namespace stackalign::headers
