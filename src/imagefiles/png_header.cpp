// SPDX-License-Identifier: Apache-2.0
#include "png_header.h"

#include "header_bytes.h"

#include <cstddef>
#include <cstdint>

namespace stackalign::headers {

// ---- PNG: the size in the IHDR chunk, which comes first ----

void readPng(std::string_view head, ImageHeader& header) {
    if (head.size() >= 24 && head.substr(12, 4) == "IHDR") setSize(header, big32(head, 16), big32(head, 20));
    else header.unreadable = true;
}

// ---- WebP: the canvas of an extended file, or the size in a lossy or lossless bitstream ----

void readWebp(std::string_view head, ImageHeader& header) {
    constexpr std::size_t kChunk = 12, kData = 20;
    const std::string_view chunk = head.size() < kData + 10 ? std::string_view() : head.substr(kChunk, 4);
    if (chunk == "VP8X") {
        setSize(header, little24(head, kData + 4) + 1, little24(head, kData + 7) + 1);
    } else if (chunk == "VP8L" && static_cast<unsigned char>(head[kData]) == 0x2F) {
        const std::uint64_t bits = little32(head, kData + 1);
        setSize(header, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    } else if (chunk == "VP8 " && head.substr(kData + 3, 3) == "\x9D\x01\x2A") {
        setSize(header, little16(head, kData + 6) & 0x3FFF, little16(head, kData + 8) & 0x3FFF);
    } else {
        header.unreadable = true;
    }
}

}  // namespace stackalign::headers
