// SPDX-License-Identifier: Apache-2.0
#include "image_header.h"

#include "tiff_opening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace stackalign {

namespace {

constexpr std::size_t kHeadBytes = 64 << 10;    // every fixed binary header fits
constexpr std::size_t kWindowBytes = 64 << 10;  // what one read brings of a header read piece by piece
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint32_t>::max();  // beyond any limit

// The file's first bytes, with positioned reads beyond them. Headers of any length (text lines,
// boxes, attributes) are read through a window of the file, so that many small reads one after
// another cost few system calls.
struct FileView {
    int fd = -1;
    std::uint64_t size = 0;
    std::string head;
    std::string window;
    std::uint64_t windowStart = 0;

    bool readFully(std::uint64_t offset, std::size_t count, std::string& bytes) const {
        bytes.assign(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The window holds [offset, offset + count) afterwards, or the call fails.
    bool cover(std::uint64_t offset, std::size_t count) {
        if (offset > size || count > size - offset) return false;
        if (offset >= windowStart && offset + count <= windowStart + window.size()) return true;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size - offset));
        windowStart = offset;
        if (!readFully(offset, length, window)) window.clear();
        return count <= window.size();
    }

    bool read(std::uint64_t offset, std::size_t count, std::string& bytes) {
        if (count > kWindowBytes) return offset <= size && count <= size - offset && readFully(offset, count, bytes);
        if (!cover(offset, count)) return false;
        bytes.assign(window, static_cast<std::size_t>(offset - windowStart), count);
        return true;
    }

    // The byte at offset, or -1 beyond the end of the file.
    int byteAt(std::uint64_t offset) {
        if (!cover(offset, 1)) return -1;
        return static_cast<unsigned char>(window[static_cast<std::size_t>(offset - windowStart)]);
    }
};

// One byte after another, as the text decoders read their headers: -1 at the end of the file.
struct ByteReader {
    FileView& file;
    std::uint64_t at;
    int next() {
        const int byte = file.byteAt(at);
        if (byte >= 0) ++at;
        return byte;
    }
};

bool isSpace(int byte) { return byte >= 0 && std::isspace(byte); }
bool isDigit(int byte) { return byte >= 0 && std::isdigit(byte); }

bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

std::uint64_t unsignedAt(std::string_view bytes, std::size_t at, std::size_t count, bool bigEndian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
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
    header.width = std::min(width, kHuge);
    header.height = std::min(height, kHuge);
}

// A size that the decoder reads as a signed number: none of it when it is not positive.
void setSignedSize(ImageHeader& header, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) header.unreadable = true;
    else setSize(header, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
}

// ---- JPEG, through the library: the frame header may come after any number of segments ----

struct JpegErrors {
    jpeg_error_mgr library;
    std::jmp_buf failed;
};

void leaveHeader(j_common_ptr decoder) { std::longjmp(reinterpret_cast<JpegErrors*>(decoder->err)->failed, 1); }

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

// ---- TIFF and BigTIFF: the first directory as the TIFF library reads it for the decoder ----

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

void readTiff(FileView& file, ImageHeader& header) {
    header.tiff = true;
    readTiffProfile(file, header);
    readTiffDirectory(file, header);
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

// ---- JPEG 2000: the image size of the codestream; in JP2, the codestream's box ----

const std::string_view kCodestream("\xFF\x4F\xFF\x51", 4);
const std::string_view kJp2Signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);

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

// ---- the text headers: Netpbm with PAM and PFM, Radiance HDR ----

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

void readNetpbm(FileView& file, ImageHeader& header) {
    ByteReader in{file, 2};
    const auto width = netpbmNumber(in);
    const auto height = width ? netpbmNumber(in) : std::nullopt;
    if (width && height) setSize(header, *width, *height);
    else header.unreadable = true;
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

void readFloatMap(FileView& file, ImageHeader& header) {
    header.floatingPoint = true;
    ByteReader in{file, 3};
    const auto width = file.head[2] == '\n' ? floatMapNumber(in) : std::nullopt;
    const auto height = width ? floatMapNumber(in) : std::nullopt;
    if (width && height) setSignedSize(header, *width, *height);
    else header.unreadable = true;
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

void readKnownFormat(FileView& file, ImageHeader& header) {
    const std::string head = file.head;
    if (startsWith(head, "II\x2A\0") || startsWith(head, "MM\0\x2A") || startsWith(head, "II\x2B\0") ||
        startsWith(head, "MM\0\x2B")) {
        header.format = ImageFormat::Tiff;
        if (head.size() >= 16) readTiff(file, header);
        else header.unreadable = true;
    } else if (startsWith(head, "\x89PNG\r\n\x1A\n")) {
        header.format = ImageFormat::Png;
        if (head.size() >= 24 && head.substr(12, 4) == "IHDR") setSize(header, big32(head, 16), big32(head, 20));
        else header.unreadable = true;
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
        if (head.size() >= 12) setSize(header, big32(head, 4), big32(head, 8));
        else header.unreadable = true;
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
    file.fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return header;
    struct stat info {};
    if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)) {
        file.size = static_cast<std::uint64_t>(info.st_size);
        if (!file.readFully(0, static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kHeadBytes)), file.head))
            file.head.clear();
        if (startsWith(file.head, "\xFF\xD8\xFF")) {
            header.format = ImageFormat::Jpeg;
            const int own = ::dup(file.fd);  // fclose closes it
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
