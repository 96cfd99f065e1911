// SPDX-License-Identifier: Apache-2.0
#include "header_bytes.h"

#include <cctype>

namespace stackalign::headers {

// Classifies single header bytes, builds numbers of either byte order from several, and stores a
// declared size, capped or refused, in an ImageHeader.
bool isSpace(int byte) { return byte >= 0 && std::isspace(byte); }
bool isDigit(int byte) { return byte >= 0 && std::isdigit(byte); }

// substr shortens to what is there, so bytes shorter than the prefix compare unequal.
bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

std::uint64_t unsignedAt(std::string_view bytes, std::size_t at, std::size_t count, bool bigEndian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The caller must guarantee at + count bytes. Little-endian input is walked from its last
        // byte: 34 12 takes 0x12 first and gives 0x1234. The cast keeps bytes from 0x80 up from
        // turning negative.
        const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : count - 1 - i)]);
        value = value << 8 | byte;
    }
    return value;
}

std::uint64_t big32(std::string_view bytes, std::size_t at) { return unsignedAt(bytes, at, 4, true); }
std::uint64_t little16(std::string_view bytes, std::size_t at) { return unsignedAt(bytes, at, 2, false); }
std::uint64_t little24(std::string_view bytes, std::size_t at) { return unsignedAt(bytes, at, 3, false); }
std::uint64_t little32(std::string_view bytes, std::size_t at) { return unsignedAt(bytes, at, 4, false); }

void setSize(ImageHeader& header, std::uint64_t width, std::uint64_t height) {
    // With both sides at most 2^32 - 1, pixels() cannot wrap around 64 bits to a small product.
    header.width = std::min(width, kHuge);
    header.height = std::min(height, kHuge);
}

// A size that the decoder reads as a signed number: none of it when it is not positive.
void setSignedSize(ImageHeader& header, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) header.unreadable = true;
    else setSize(header, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
}

}  // namespace stackalign::headers
