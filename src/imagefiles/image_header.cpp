// SPDX-License-Identifier: Apache-2.0
#include "image_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace stackalign {

namespace {

// Works out an image file's size in pixels, and a few traits of its samples and colour profile,
// while decoding nothing. readImageHeader() loads the file's first bytes into a FileView and hands
// JPEG to libjpeg; readKnownFormat() compares other files with one signature after another and
// calls the matching reader. The TIFF and JP2 readers follow offsets through the file with
// positioned reads, while the others called there use the loaded bytes alone. Results gather in
// one ImageHeader whose width and height start at 0, so a reader that cannot go on simply returns.
constexpr std::size_t kHeadBytes = 64 << 10;  // every text header and most binary ones fit
// Capping both sides here keeps ImageHeader::pixels() from wrapping: (2^32 - 1) squared still fits
// in 64 bits.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint32_t>::max();  // beyond any limit

// The file's first bytes, with positioned reads beyond them.
struct FileView {
    int fd = -1;
    std::uint64_t size = 0;
    std::string head;

    // All or nothing: true only when the whole range was read. The buffer is allocated at full
    // size first, so callers must bound count before passing on a number taken from the file.
    bool read(std::uint64_t offset, std::size_t count, std::string& bytes) const {
        bytes.assign(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            // One call may deliver less than asked, hence the loop; 0 means the end of the file
            // and counts as failure. pread leaves the descriptor's own position at the start,
            // where the JPEG stream later begins reading.
            const ssize_t n = ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Input shorter than the prefix compares unequal, so no length check is needed before the call.
bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// Builds the number from its most significant byte down, whichever end that is stored at: bytes 01
// 02 give 258 when big-endian and 513 when little-endian. There is no range check here: at + count
// must lie within bytes, and count must not exceed 8.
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

// ---- JPEG, through the library: the frame header may come after any number of segments ----

struct JpegErrors {
    // Must stay the first member: leaveHeader() gets a pointer to this part and casts it to the
    // whole struct.
    jpeg_error_mgr library;
    std::jmp_buf failed;
};

// Replaces libjpeg's default handler, which ends the process. The library expects this function
// not to return, so it jumps to the setjmp in readJpeg().
void leaveHeader(j_common_ptr decoder) { std::longjmp(reinterpret_cast<JpegErrors*>(decoder->err)->failed, 1); }

// Holds no object with a destructor: a failure jumps back here from inside the library.
void readJpeg(std::FILE* file, ImageHeader& header) {
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = jpeg_std_error(&errors.library);
    errors.library.error_exit = leaveHeader;
    // Gives 0 when first passed and 1 after a jump from leaveHeader(). It has to be set before the
    // decoder calls below, any of which may fail.
    if (setjmp(errors.failed)) {
        jpeg_destroy_decompress(&decoder);
        return;
    }
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    setSize(header, decoder.image_width, decoder.image_height);
    jpeg_destroy_decompress(&decoder);
}

// ---- TIFF and BigTIFF: the first directory's entries, without the data they point to ----

constexpr std::uint16_t kWidthTag = 256;
constexpr std::uint16_t kHeightTag = 257;
constexpr std::uint16_t kIccTag = 34675;
constexpr std::uint16_t kSampleFormatTag = 339;
constexpr std::uint64_t kFloatingPointSamples = 3;
constexpr std::uint16_t kPhotometricTag = 262;
constexpr std::uint64_t kLogLuminance = 32844;  // LogL and LogLuv: floating-point intensities,
constexpr std::uint64_t kLogLuv = 32845;        // as the image reader writes float images

// Bytes per value of a TIFF field type; an unknown type counts as 1.
std::uint64_t tiffTypeBytes(std::uint64_t type) {
    switch (type) {
        case 3: case 8: return 2;                             // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;           // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // rationals, DOUBLE, 64-bit
        default: return 1;                                    // BYTE, ASCII, SBYTE, UNDEFINED
    }
}

// Needs at least 16 bytes in file.head, which the caller checks: BigTIFF keeps its directory
// offset in bytes 8 to 15, classic TIFF in bytes 4 to 7. When the directory cannot be read, only
// the tiff flag is set.
void readTiff(const FileView& file, ImageHeader& header) {
    const bool bigEndian = file.head[0] == 'M';
    const bool big = unsignedAt(file.head, 2, 2, bigEndian) == 43;
    // An entry is a tag (2 bytes), a type (2), a count and a value field. The last two take 4
    // bytes each in classic TIFF and 8 in BigTIFF, which makes 12 or 20 bytes.
    const std::size_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, fieldBytes = big ? 8 : 4;
    header.tiff = true;
    std::string bytes;
    const std::uint64_t directory = unsignedAt(file.head, big ? 8 : 4, fieldBytes, bigEndian);
    if (!file.read(directory, countBytes, bytes)) return;
    // BigTIFF has a 64-bit entry count, so an absurd one is cut to 65535 before it sizes a buffer:
    // at most 65535 * 20 bytes, about 1.3 MB.
    const std::uint64_t entries = std::min<std::uint64_t>(unsignedAt(bytes, 0, countBytes, bigEndian), 0xFFFF);
    if (!file.read(directory + countBytes, entries * entryBytes, bytes)) return;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::size_t at = e * entryBytes;
        const std::uint64_t tag = unsignedAt(bytes, at, 2, bigEndian);
        const std::uint64_t type = unsignedAt(bytes, at + 2, 2, bigEndian);
        const std::uint64_t count = unsignedAt(bytes, at + 4, fieldBytes, bigEndian);
        // Byte 8 of a classic entry, byte 12 of a BigTIFF one.
        const std::size_t value = at + 4 + fieldBytes;
        if (tag == kWidthTag || tag == kHeightTag) {
            // A value shorter than its field sits at the field's start, whatever the byte order.
            const std::uint64_t size = unsignedAt(bytes, value, std::min(tiffTypeBytes(type), fieldBytes), bigEndian);
            (tag == kWidthTag ? header.width : header.height) = std::min(size, kHuge);
        } else if (tag == kPhotometricTag) {
            const std::uint64_t photometric = unsignedAt(bytes, value, 2, bigEndian);
            // Two tags can set this flag, and neither may clear what the other found, so the order
            // of the entries does not matter.
            header.floatingPoint = header.floatingPoint || photometric == kLogLuminance || photometric == kLogLuv;
        } else if (tag == kSampleFormatTag && count > 0) {
            // One value per sample, the first telling: within the entry, or where it points.
            std::string first = bytes.substr(value, 2);
            // Three 16-bit values take 6 bytes, too many for the 4-byte field of classic TIFF, so
            // the field holds an offset instead; BigTIFF fits up to four in place. If the offset
            // leads nowhere, the flag stays as it was.
            if (count * 2 > fieldBytes && !file.read(unsignedAt(bytes, value, fieldBytes, bigEndian), 2, first)) continue;
            header.floatingPoint = header.floatingPoint || unsignedAt(first, 0, 2, bigEndian) == kFloatingPointSamples;
        } else if (tag == kIccTag) {
            // The count is compared before multiplying, since a 64-bit count times the type size
            // could wrap to a small number.
            header.profileBytes = count > kHuge ? kHuge : count * tiffTypeBytes(type);
            // A profile small enough for the value field is stored there and has no offset to
            // follow.
            const std::uint64_t offset = header.profileBytes <= fieldBytes ? 0 : unsignedAt(bytes, value, fieldBytes, bigEndian);
            header.profileBeyondEnd = offset + header.profileBytes > file.size;
        }
    }
}

// ---- WebP: the canvas of an extended file, or the size in a lossy or lossless bitstream ----

void readWebp(std::string_view head, ImageHeader& header) {
    constexpr std::size_t kChunk = 12, kData = 20;
    // The chunk's data starts at byte 20, after the RIFF header (12 bytes) and the chunk's name
    // and length (8). Ten bytes of it cover the size fields of all three variants.
    if (head.size() < kData + 10) return;
    const std::string_view chunk = head.substr(kChunk, 4);
    if (chunk == "VP8X") {
        // The extended header stores each side less one in 24 bits, so a stored 639 means 640.
        setSize(header, little24(head, kData + 4) + 1, little24(head, kData + 7) + 1);
    } else if (chunk == "VP8L" && static_cast<unsigned char>(head[kData]) == 0x2F) {
        // Two 14-bit fields packed from the lowest bit, width first, each holding the side less
        // one.
        const std::uint64_t bits = little32(head, kData + 1);
        setSize(header, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    } else if (chunk == "VP8 " && head.substr(kData + 3, 3) == "\x9D\x01\x2A") {
        // Here the sides are stored as they are, in the low 14 bits; the upper two bits are a
        // scaling hint and are masked off.
        setSize(header, little16(head, kData + 6) & 0x3FFF, little16(head, kData + 8) & 0x3FFF);
    }
}

// ---- JPEG 2000: the image and tile sizes of the codestream; in JP2, the codestream's box ----

const std::string_view kCodestream("\xFF\x4F\xFF\x51", 4);
// The length is given explicitly because the signature begins with zero bytes.
const std::string_view kJp2Signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);

void readCodestream(std::string_view siz, ImageHeader& header) {
    constexpr std::size_t kImageSize = 8, kSizeBytes = 24;  // marker, length, capabilities
    if (siz.size() < kImageSize + kSizeBytes) return;
    const std::uint64_t right = big32(siz, kImageSize), bottom = big32(siz, kImageSize + 4);
    const std::uint64_t left = big32(siz, kImageSize + 8), top = big32(siz, kImageSize + 12);
    // The image area is given by its far edges and its offset on the reference grid: right 1000
    // and left 200 make a width of 800. Edges in the wrong order give 0 rather than a wrapped
    // difference.
    setSize(header, right > left ? right - left : 0, bottom > top ? bottom - top : 0);
}

// Walks the boxes after the signature until the one holding the codestream. The walk ends after 64
// boxes, or once fewer than 16 bytes remain.
void readJp2(const FileView& file, ImageHeader& header) {
    constexpr int kLargestBoxCount = 64;
    std::uint64_t offset = kJp2Signature.size();
    std::string box;
    for (int i = 0; i < kLargestBoxCount && file.read(offset, 16, box); ++i) {
        std::uint64_t length = big32(box, 0);
        const std::string_view type = std::string_view(box).substr(4, 4);
        std::uint64_t content = offset + 8;
        // A length of 1 says that the real one follows as 64 bits, so the box header is 16 bytes
        // instead of 8.
        if (length == 1) {
            length = unsignedAt(box, 8, 8, true);
            content += 8;
        }
        if (type == "jp2c") {
            std::string siz;
            if (file.read(content, 40, siz) && startsWith(siz, kCodestream)) readCodestream(siz, header);
            return;
        }
        // A length smaller than the box's own header would stall the walk or land inside that
        // header.
        if (length < content - offset) return;  // 0: the last box, which is not the codestream
        offset += length;
    }
}

// ---- the text headers: Netpbm with PAM and PFM, Radiance HDR ----

// Skips white space and comments as Netpbm headers allow them; the next number, saturated.
std::optional<std::uint64_t> netpbmNumber(std::string_view head, std::size_t& at) {
    while (at < head.size() && (std::isspace(static_cast<unsigned char>(head[at])) || head[at] == '#')) {
        // Stops on the newline, which the next round skips as white space; a comment without one
        // runs to the end of the head.
        if (head[at] == '#') at = std::min(head.find('\n', at), head.size());
        else ++at;
    }
    if (at >= head.size() || !std::isdigit(static_cast<unsigned char>(head[at]))) return std::nullopt;
    std::uint64_t value = 0;
    for (; at < head.size() && std::isdigit(static_cast<unsigned char>(head[at])); ++at)
        value = std::min(value * 10 + (head[at] - '0'), kHuge);
    return value;
}

void readNetpbm(std::string_view head, ImageHeader& header) {
    // Past the two-character signature. Whatever follows the height, such as the largest sample
    // value, is not needed.
    std::size_t at = 2;
    const auto width = netpbmNumber(head, at);
    const auto height = netpbmNumber(head, at);
    if (width && height) setSize(header, *width, *height);
}

std::uint64_t pamField(std::string_view head, std::string_view name) {
    // Looks at the start of each line after the first. A field that is missing or has no number
    // gives 0.
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        if (head.compare(at + 1, name.size(), name) != 0) continue;
        std::size_t value = at + 1 + name.size();
        return netpbmNumber(head, value).value_or(0);
    }
    return 0;
}

// "-Y 480 +X 640" and its other orientations, on the line after the blank one.
void readRadiance(std::string_view head, ImageHeader& header) {
    const std::size_t blank = head.find("\n\n");
    if (blank == std::string_view::npos) return;
    std::size_t at = blank + 2;
    std::uint64_t sizes[2] = {};
    char axes[2] = {};
    for (int i = 0; i < 2; ++i) {
        if (at + 2 >= head.size() || (head[at] != '-' && head[at] != '+')) return;
        axes[i] = head[at + 1];
        at += 2;
        const auto size = netpbmNumber(head, at);
        if (!size) return;
        sizes[i] = *size;
        while (at < head.size() && head[at] == ' ') ++at;
    }
    // The first axis is the one that runs from scanline to scanline. In "-Y 480 +X 640" it is Y,
    // so the second number, 640, is the width; with X first, the numbers are already width and
    // height.
    if (axes[0] == 'Y') setSize(header, sizes[1], sizes[0]);
    else setSize(header, sizes[0], sizes[1]);
}

// ---- OpenEXR: the data window among the header's attributes ----

void readOpenExr(std::string_view head, ImageHeader& header) {
    constexpr std::size_t kBox = 16;
    std::size_t at = 8;  // magic number and version
    // Each attribute is a name and a type, both ended by a zero byte, then a 32-bit size and the
    // value. An empty name ends the list.
    while (at < head.size() && head[at] != '\0') {
        const std::size_t nameEnd = head.find('\0', at);
        const std::size_t typeEnd = nameEnd == std::string_view::npos ? nameEnd : head.find('\0', nameEnd + 1);
        if (typeEnd == std::string_view::npos || typeEnd + 4 > head.size()) return;
        const std::string_view name = head.substr(at, nameEnd - at);
        const std::uint64_t size = little32(head, typeEnd + 1);
        const std::size_t value = typeEnd + 5;
        if (name == "dataWindow" && size == kBox && value + kBox <= head.size()) {
            const auto coordinate = [&](int i) {
                return static_cast<std::int64_t>(static_cast<std::int32_t>(little32(head, value + 4 * i)));
            };
            // The window's corners are inclusive and may be negative: 0 to 1919 is 1920 pixels.
            // 64-bit arithmetic keeps extreme corners from overflowing, and a reversed window
            // becomes 0.
            const std::int64_t width = coordinate(2) - coordinate(0) + 1, height = coordinate(3) - coordinate(1) + 1;
            setSize(header, static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0)),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0)));
            return;
        }
        at = value + size;
    }
}

bool isNetpbm(std::string_view head) {
    return head.size() > 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' &&
           std::isspace(static_cast<unsigned char>(head[2]));
}

bool isFloatMap(std::string_view head) {
    return head.size() > 2 && (startsWith(head, "PF") || startsWith(head, "Pf")) &&
           std::isspace(static_cast<unsigned char>(head[2]));
}

void readKnownFormat(const FileView& file, ImageHeader& header) {
    const std::string_view head = file.head;
    if (startsWith(head, "II\x2A\0") || startsWith(head, "MM\0\x2A") || startsWith(head, "II\x2B\0") ||
        startsWith(head, "MM\0\x2B")) {
        if (head.size() >= 16) readTiff(file, header);
    } else if (startsWith(head, "\x89PNG\r\n\x1A\n")) {
        // The size opens the first chunk's data: 8 bytes of signature, then 4 of length and 4 of
        // chunk name.
        if (head.size() >= 24) setSize(header, big32(head, 16), big32(head, 20));
    } else if (startsWith(head, "RIFF") && head.substr(8, 4) == "WEBP") {
        readWebp(head, header);
    } else if (startsWith(head, kCodestream)) {
        readCodestream(head, header);
    } else if (startsWith(head, kJp2Signature)) {
        readJp2(file, header);
    } else if (isNetpbm(head) || isFloatMap(head)) {
        header.floatingPoint = isFloatMap(head);
        readNetpbm(head, header);
    } else if (startsWith(head, "P7\n")) {
        setSize(header, pamField(head, "WIDTH"), pamField(head, "HEIGHT"));
    } else if (startsWith(head, "BM") && head.size() >= 26) {
        const bool core = little32(head, 14) == 12;  // the old OS/2 header of 16-bit sizes
        const auto height = static_cast<std::int32_t>(little32(head, 22));
        // A negative height marks rows stored from the top down, and only its magnitude counts. It
        // is widened before negation because -2^31 has no positive 32-bit counterpart.
        setSize(header, core ? little16(head, 18) : little32(head, 18),
                core ? little16(head, 20) : static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height));
    } else if (startsWith(head, "\x59\xA6\x6A\x95") && head.size() >= 12) {
        setSize(header, big32(head, 4), big32(head, 8));
    } else if (startsWith(head, "#?")) {
        readRadiance(head, header);
    } else if (startsWith(head, "\x76\x2F\x31\x01")) {
        header.floatingPoint = true;
        readOpenExr(head, header);
    }
}

}  // namespace

ImageHeader readImageHeader(const std::string& name) {
    ImageHeader header;
    FileView file;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could rule it out.
    file.fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return header;
    struct stat info {};
    if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)) {
        file.size = static_cast<std::uint64_t>(info.st_size);
        if (!file.read(0, static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kHeadBytes)), file.head))
            file.head.clear();
        if (startsWith(file.head, "\xFF\xD8\xFF")) {
            // The stream gets a descriptor of its own, so that fclose and the close at the end do
            // not close the same one twice.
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
