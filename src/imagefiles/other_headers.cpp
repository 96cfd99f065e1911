// SPDX-License-Identifier: Apache-2.0
#include "other_headers.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace stackalign::headers {

// ---- the text headers: Netpbm with PAM and PFM, Radiance HDR ----

namespace {

// A number as the Netpbm decoder reads it: white space and comments before it (a comment ends
// at a line feed or a carriage return), digits up to the largest int; none otherwise.
std::optional<std::uint64_t> netpbmNumber(ByteReader& in) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int32_t>::max();
    int byte = in.next();
    while (!isDigit(byte)) {
        if (byte == '#') {
            do byte = in.next();
            while (byte >= 0 && byte != '\n' && byte != '\r');
            byte = in.next();
        } else if (isSpace(byte)) {
            byte = in.next();
        } else {
            return std::nullopt;  // another character, or the end of the file
        }
    }
    std::uint64_t value = 0;
    for (; isDigit(byte); byte = in.next()) {
        value = value * 10 + static_cast<std::uint64_t>(byte - '0');
        if (value > kLargest) return std::nullopt;
    }
    return value;
}

// A number of a float map's header as its decoder reads it: the characters up to white space
// (at most 2048), converted as atoi converts them.
std::optional<std::int64_t> floatMapNumber(ByteReader& in) {
    constexpr std::size_t kLongestNumber = 2048;
    std::string text;
    for (std::size_t i = 0; i < kLongestNumber; ++i) {
        const int byte = in.next();
        if (byte < 0) return std::nullopt;
        if (isSpace(byte)) break;
        text += static_cast<char>(byte);
    }
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// A PAM field's value as the decoder reads it: white space around it, an optional minus sign,
// then decimal digits to its end, less than the largest int; none otherwise.
std::optional<std::int64_t> pamNumber(std::string_view value) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    while (!value.empty() && isSpace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && isSpace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    const bool negative = startsWith(value, "-");
    if (negative) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::int64_t number = 0;
    for (const char digit : value) {
        if (!isDigit(static_cast<unsigned char>(digit))) return std::nullopt;
        number = number * 10 + (digit - '0');
        if (number >= kLargest) return std::nullopt;
    }
    return negative ? -number : number;
}

// A line as fgets reads it into the decoder's 128-byte buffer: at most 127 bytes, up to and with
// the line feed; none at the end of the file.
std::optional<std::string> radianceLine(ByteReader& in) {
    constexpr std::size_t kLongestPiece = 127;
    std::string line;
    while (line.size() < kLongestPiece) {
        const int byte = in.next();
        if (byte < 0) break;
        line += static_cast<char>(byte);
        if (byte == '\n') break;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

void readNetpbm(FileView& file, ImageHeader& header) {
    ByteReader in{file, 2};
    const auto width = netpbmNumber(in);
    const auto height = width ? netpbmNumber(in) : std::nullopt;
    if (width && height) setSize(header, *width, *height);
    else header.unreadable = true;
}

void readFloatMap(FileView& file, ImageHeader& header) {
    header.floatingPoint = true;
    ByteReader in{file, 3};
    const auto width = file.head[2] == '\n' ? floatMapNumber(in) : std::nullopt;
    const auto height = width ? floatMapNumber(in) : std::nullopt;
    if (width && height) setSignedSize(header, *width, *height);
    else header.unreadable = true;
}

// PAM: "NAME value" lines up to ENDHDR, comments among them; WIDTH and HEIGHT once each.
void readPam(FileView& file, ImageHeader& header) {
    ByteReader in{file, 3};
    std::optional<std::int64_t> width, height;
    for (;;) {
        int byte = in.next();
        while (isSpace(byte)) byte = in.next();
        if (byte < 0) break;
        std::string line;
        for (; byte >= 0 && byte != '\n' && byte != '\r'; byte = in.next()) line += static_cast<char>(byte);
        if (line[0] == '#') continue;
        const std::size_t nameEnd = std::min(line.find_first_of(" \t\v\f"), line.size());
        const std::string name = line.substr(0, nameEnd);
        if (name == "ENDHDR") {
            if (width && height) setSignedSize(header, *width, *height);
            else break;
            return;
        }
        if (name != "WIDTH" && name != "HEIGHT") continue;
        std::optional<std::int64_t>& field = name == "WIDTH" ? width : height;
        if (field) break;
        field = pamNumber(std::string_view(line).substr(nameEnd));
        if (!field) break;
    }
    header.unreadable = true;
}

// The first line, the header's lines up to a blank one (the format among them), then the size
// as "-Y 480 +X 640", read as sscanf reads it: the only orientation the decoder reads.
void readRadiance(FileView& file, ImageHeader& header) {
    header.unreadable = true;
    ByteReader in{file, 0};
    bool format = false;
    std::optional<std::string> line = radianceLine(in);
    for (line = line ? radianceLine(in) : line; line; line = radianceLine(in)) {
        if (std::strcmp(line->c_str(), "\n") == 0) break;
        format = format || std::strcmp(line->c_str(), "FORMAT=32-bit_rle_rgbe\n") == 0;
    }
    if (line) line = radianceLine(in);
    int width = 0, height = 0;
    if (!line || !format || std::sscanf(line->c_str(), "-Y %d +X %d", &height, &width) != 2) return;
    header.unreadable = false;
    setSignedSize(header, width, height);
}

// ---- OpenEXR: the data window among the header's attributes ----

// Attribute after attribute (name, type, size, value) up to the empty name that ends the header;
// of a data window given twice the library keeps the last.
void readOpenExr(FileView& file, ImageHeader& header) {
    constexpr std::size_t kLongestName = 256, kBox = 16;
    header.floatingPoint = true;
    std::uint64_t at = 8;  // magic number and version
    std::optional<std::int64_t> width, height;
    std::string bytes;
    for (;;) {
        const int first = file.byteAt(at);
        if (first < 0) break;
        if (first == '\0') {
            if (width && height) setSignedSize(header, *width, *height);
            else break;
            return;
        }
        const std::size_t namesBytes = static_cast<std::size_t>(std::min<std::uint64_t>(2 * kLongestName, file.size - at));
        if (!file.read(at, namesBytes, bytes)) break;
        const std::size_t nameEnd = bytes.find('\0');
        const std::size_t typeEnd = nameEnd == std::string::npos ? nameEnd : bytes.find('\0', nameEnd + 1);
        if (typeEnd == std::string::npos) break;
        const std::string name = bytes.substr(0, nameEnd), type = bytes.substr(nameEnd + 1, typeEnd - nameEnd - 1);
        const std::uint64_t value = at + typeEnd + 5;
        std::string sizeBytes;
        if (!file.read(at + typeEnd + 1, 4, sizeBytes)) break;
        const auto size = static_cast<std::int32_t>(little32(sizeBytes, 0));
        if (size < 0 || static_cast<std::uint64_t>(size) > file.size - std::min(value, file.size)) break;
        if (name == "dataWindow") {
            if (type != "box2i" || size != kBox || !file.read(value, kBox, bytes)) break;
            const auto coordinate = [&](int i) {
                return static_cast<std::int64_t>(static_cast<std::int32_t>(little32(bytes, 4 * i)));
            };
            width = coordinate(2) - coordinate(0) + 1;
            height = coordinate(3) - coordinate(1) + 1;
        }
        at = value + static_cast<std::uint64_t>(size);
    }
    header.unreadable = true;
}

bool isNetpbm(std::string_view head) {
    return head.size() > 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' &&
           std::isspace(static_cast<unsigned char>(head[2]));
}

bool isFloatMap(std::string_view head) {
    return head.size() > 2 && (startsWith(head, "PF") || startsWith(head, "Pf")) &&
           std::isspace(static_cast<unsigned char>(head[2]));
}

bool isPam(std::string_view head) {
    return head.size() > 2 && startsWith(head, "P7") && std::isspace(static_cast<unsigned char>(head[2]));
}

// ---- BMP and Sun raster: the size at fixed places of the binary header ----

void readBmp(std::string_view head, ImageHeader& header) {
    if (head.size() < 26) {
        header.unreadable = true;
        return;
    }
    const bool core = little32(head, 14) == 12;  // the old OS/2 header of 16-bit sizes
    const auto height = static_cast<std::int32_t>(little32(head, 22));
    setSize(header, core ? little16(head, 18) : little32(head, 18),
            core ? little16(head, 20) : static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height));
}

void readSunRaster(std::string_view head, ImageHeader& header) {
    if (head.size() >= 12) setSize(header, big32(head, 4), big32(head, 8));
    else header.unreadable = true;
}

}  // namespace stackalign::headers
