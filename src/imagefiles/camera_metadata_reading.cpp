// SPDX-License-Identifier: Apache-2.0
#include "camera_metadata_reading.h"

#include "camera_metadata.h"
#include "exif_containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace stackalign {

namespace exif {

namespace {

// Tag numbers and types as TIFF and EXIF define them.
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteroperabilityPointer = 0xA005;
constexpr std::uint16_t kMakerNote = 0x927C;
// Tags whose values are offsets into the block (strips, tiles, sub-directories, a thumbnail):
// where they are not followed, they would point at nothing in the output.
constexpr std::array<std::uint16_t, 7> kOffsetTags = {0x0111, 0x0144, 0x014A, 0x0201, 0x8769, 0x8825, 0xA005};
constexpr std::uint16_t kOrientation = 0x0112;
constexpr std::uint16_t kCfaPattern = 0xA302;
// Text after an 8-byte character code: UserComment (EXIF), GPSProcessingMethod and
// GPSAreaInformation (GPS). UNICODE text is UCS-2 in the block's byte order.
constexpr std::uint16_t kUserComment = 0x9286;
constexpr std::uint16_t kGpsProcessingMethod = 0x001B;
constexpr std::uint16_t kGpsAreaInformation = 0x001C;
constexpr std::size_t kCharacterCodeBytes = 8;
constexpr char kUnicodeCode[] = "UNICODE\0";
// Values of type UNDEFINED laid out in the block's byte order, which only CFAPattern's simple
// layout (two SHORTs, then bytes) lets us convert: OECF, SpatialFrequencyResponse,
// DeviceSettingDescription.
constexpr std::array<std::uint16_t, 3> kByteOrderedUndefined = {0x8828, 0xA20C, 0xA40B};
constexpr std::uint16_t kUndefinedType = 7;
constexpr std::uint16_t kAsciiType = 2;
constexpr std::uint16_t kIfdType = 13;
constexpr std::uint16_t kClassicTiff = 42;

// The camera's tags of directory 0 that are carried (text, each): ImageDescription, Make, Model,
// DateTime, Artist, Copyright. The rest of directory 0 describes the stored image, not the scene.
constexpr std::array<std::uint16_t, 6> kCameraTags = {0x010E, 0x010F, 0x0110, 0x0132, 0x013B, 0x8298};

// Bytes per value and per byte-order unit of each type (1 BYTE ... 12 DOUBLE); 0: unknown.
constexpr std::array<std::uint8_t, 13> kTypeBytes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
constexpr std::array<std::uint8_t, 13> kTypeUnit = {0, 1, 1, 2, 4, 4, 1, 1, 2, 4, 4, 4, 8};

enum class Level { Primary, Exif, Gps, Interoperability };

// The bytes a block's offsets refer to: the block in memory, or a whole TIFF file.
struct Source {
    std::uint64_t size = 0;
    std::function<bool(std::uint64_t offset, std::size_t bytes, char* out)> read;
};

Source memorySource(const std::string& bytes) {
    return {bytes.size(), [&bytes](std::uint64_t offset, std::size_t count, char* out) {
                std::memcpy(out, bytes.data() + offset, count);
                return true;
            }};
}

Source fileSource(int fd, std::uint64_t size) {
    return {size, [fd](std::uint64_t offset, std::size_t count, char* out) {
                return ::pread(fd, out, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
            }};
}

bool isCameraTag(std::uint16_t tag) {
    return std::find(kCameraTags.begin(), kCameraTags.end(), tag) != kCameraTags.end();
}

// The directory a pointer tag leads to from a directory of this level, if it is followed there.
bool childLevel(Level level, std::uint16_t tag, Level& child) {
    if (level == Level::Primary && tag == kExifPointer)
        child = Level::Exif;
    else if (level == Level::Primary && tag == kGpsPointer)
        child = Level::Gps;
    else if (level == Level::Exif && tag == kInteroperabilityPointer)
        child = Level::Interoperability;
    else
        return false;
    return true;
}

// A text tag of UNDEFINED type whose character code says UNICODE.
bool isUnicodeText(Level level, const Entry& entry) {
    const bool textTag = (level == Level::Exif && entry.tag == kUserComment) ||
                         (level == Level::Gps && (entry.tag == kGpsProcessingMethod || entry.tag == kGpsAreaInformation));
    return textTag && entry.type == kUndefinedType &&
           entry.value.compare(0, kCharacterCodeBytes, kUnicodeCode, kCharacterCodeBytes) == 0;
}

// Reads the directories of a block; the first fault found leaves the whole block out.
class BlockParser {
public:
    BlockParser(const Source& source, bool bigEndian) : source_(source), bigEndian_(bigEndian) {}

    bool directory(std::uint64_t offset, Level level, Directory& out) {
        if (!visited_.insert(offset).second) return fail("its directories form a loop");
        std::string count;
        if (!within(offset, 2) || !take(offset, 2, count)) return fail("a directory lies outside the block");
        const std::size_t entries = number(count.data(), 2);
        std::string table;
        if (!within(offset + 2, entries * kEntryBytes) || !take(offset + 2, entries * kEntryBytes, table))
            return fail("a directory runs past the end of the block");
        for (std::size_t i = 0; i < entries; ++i)
            if (!entry(table.data() + i * kEntryBytes, level, out)) return false;
        std::stable_sort(out.entries.begin(), out.entries.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        out.entries.erase(std::unique(out.entries.begin(), out.entries.end(),
                                      [](const Entry& a, const Entry& b) { return a.tag == b.tag; }),
                          out.entries.end());
        return true;
    }

    std::uint32_t number(const char* bytes, int size) const {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[bigEndian_ ? i : size - 1 - i]);
            value = value << 8 | byte;
        }
        return value;
    }

    bool fail(const std::string& why) {
        if (fault_.empty()) fault_ = why;
        return false;
    }

    const std::string& fault() const { return fault_; }
    int uncopiedTags = 0;  // of an unknown type, or laid out in a byte order we cannot convert

private:
    bool within(std::uint64_t offset, std::uint64_t bytes) const {
        return offset <= source_.size && bytes <= source_.size - offset;
    }

    // Reads bytes that lie within the block, counting them against the block's largest size.
    bool take(std::uint64_t offset, std::uint64_t bytes, std::string& out) {
        if (bytes > kLargestCameraMetadata - std::min<std::uint64_t>(taken_, kLargestCameraMetadata))
            return fail("it takes more than " + std::to_string(kLargestCameraMetadata >> 20) + " MiB");
        taken_ += bytes;
        out.resize(bytes);
        return source_.read(offset, bytes, out.data()) || fail("it ends beyond the end of the file");
    }

    bool entry(const char* field, Level level, Directory& out) {
        Entry item;
        item.tag = static_cast<std::uint16_t>(number(field, 2));
        item.type = static_cast<std::uint16_t>(number(field + 2, 2));
        item.count = number(field + 4, 4);
        const std::uint32_t pointed = number(field + 8, 4);
        Level child{};
        if (childLevel(level, item.tag, child)) {
            if ((item.type != kLongType && item.type != kIfdType) || item.count != 1)
                return fail("a directory pointer is malformed");
            const bool seen = std::any_of(out.children.begin(), out.children.end(),
                                          [&](const auto& existing) { return existing.first == item.tag; });
            if (seen) return true;  // the first of two pointers is the one readers follow
            out.children.emplace_back(item.tag, Directory{});
            return directory(pointed, child, out.children.back().second);
        }
        if (level == Level::Primary && (!isCameraTag(item.tag) || item.type != kAsciiType)) return true;
        if (item.tag == kPixelXDimension || item.tag == kPixelYDimension || item.tag == kOrientation) return true;
        // Every camera writes a maker note and none can be moved soundly (its offsets are its
        // maker's secret): it is always left out, and said once in the documentation rather than
        // in a warning about every frame.
        if (item.tag == kMakerNote) return true;
        if (item.type >= kTypeBytes.size() || kTypeBytes[item.type] == 0 ||
            std::find(kOffsetTags.begin(), kOffsetTags.end(), item.tag) != kOffsetTags.end() ||
            (bigEndian_ && item.type == kUndefinedType &&
             std::find(kByteOrderedUndefined.begin(), kByteOrderedUndefined.end(), item.tag) !=
                 kByteOrderedUndefined.end())) {
            ++uncopiedTags;
            return true;
        }
        if (item.count == 0) {  // no value: readers refuse the tag
            ++uncopiedTags;
            return true;
        }
        const std::uint64_t bytes = std::uint64_t{item.count} * kTypeBytes[item.type];
        if (bytes > source_.size) return fail("a tag counts more values than the block holds");
        if (bytes <= kInlineValueBytes) {
            item.value.assign(field + 8, bytes);
        } else {
            if (!within(pointed, bytes)) return fail("an offset points outside the block");
            if (!take(pointed, bytes, item.value)) return false;
        }
        if (bigEndian_) {
            const std::size_t unit = kTypeUnit[item.type];
            for (std::size_t at = 0; at + unit <= item.value.size(); at += unit)
                std::reverse(item.value.begin() + at, item.value.begin() + at + unit);
            if (item.tag == kCfaPattern && item.type == kUndefinedType && item.value.size() >= 4) {
                std::swap(item.value[0], item.value[1]);
                std::swap(item.value[2], item.value[3]);
            }
            if (isUnicodeText(level, item))
                for (std::size_t at = kCharacterCodeBytes; at + 1 < item.value.size(); at += 2)
                    std::swap(item.value[at], item.value[at + 1]);
        }
        out.entries.push_back(std::move(item));
        return true;
    }

    const Source& source_;
    bool bigEndian_;
    std::set<std::uint64_t> visited_;
    std::uint64_t taken_ = 0;
    std::string fault_;
};

std::string describeLeftOutTags(const BlockParser& parser) {
    if (parser.uncopiedTags == 0) return {};
    return std::to_string(parser.uncopiedTags) +
           (parser.uncopiedTags == 1 ? " tag that cannot be copied as it stands" : " tags that cannot be copied as they stand");
}

bool carriesAnything(const Directory& directory) {
    return !directory.entries.empty() || !directory.children.empty();
}

// Without the directories left with no tag, at any depth: readers refuse a directory of none.
void leaveOutEmptyDirectories(Directory& directory) {
    for (auto& [tag, child] : directory.children) leaveOutEmptyDirectories(child);
    std::erase_if(directory.children, [](const auto& child) { return !carriesAnything(child.second); });
}

// The carried part of the TIFF structure that source holds from offset 0.
CameraMetadata parseSource(const Source& source) {
    CameraMetadata metadata;
    char header[8];
    if (source.size < sizeof header || !source.read(0, sizeof header, header) ||
        !((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M'))) {
        metadata.leftOut = "it does not start as a TIFF structure";
        metadata.allLeftOut = true;
        return metadata;
    }
    BlockParser parser(source, header[0] == 'M');
    Directory primary;
    const bool read = parser.number(header + 2, 2) == kClassicTiff
                          ? parser.directory(parser.number(header + 4, 4), Level::Primary, primary)
                          : parser.fail("it does not start as a TIFF structure");
    if (!read) {
        metadata.leftOut = parser.fault();
        metadata.allLeftOut = true;
        return metadata;
    }
    metadata.leftOut = describeLeftOutTags(parser);
    leaveOutEmptyDirectories(primary);
    if (!carriesAnything(primary)) return metadata;
    metadata.block = "II";
    appendLittle(metadata.block, kClassicTiff, 2);
    appendLittle(metadata.block, 8, 4);
    metadata.block += serialise(primary, 8);
    return metadata;
}

// TIFF: the file is the block; BigTIFF files are not read.
CameraMetadata readTiffMetadata(int fd, std::uint64_t size) {
    unsigned char header[4];
    if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return {};
    const unsigned version = header[0] == 'I' ? header[2] | header[3] << 8 : header[2] << 8 | header[3];
    if (version != kClassicTiff) return {};
    return parseSource(fileSource(fd, size));
}

}  // namespace

// Parses a block that this file made: its own layout, read back.
bool parseOwnBlock(const std::string& block, Directory& primary) {
    const Source source = memorySource(block);
    BlockParser parser(source, false);
    if (block.size() < 8) return false;
    return parser.directory(8, Level::Primary, primary);
}

}  // namespace exif

using namespace exif;

CameraMetadata parseCameraMetadata(const std::string& exif) {
    return parseSource(memorySource(exif));
}

CameraMetadata readCameraMetadata(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    unsigned char signature[kPngSignatureBytes] = {};
    CameraMetadata metadata;
    if (::fstat(fd, &info) == 0 &&
        ::pread(fd, signature, sizeof signature, 0) == static_cast<ssize_t>(sizeof signature)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (signature[0] == 0xFF && signature[1] == 0xD8 && signature[2] == 0xFF)
            metadata = readJpegMetadata(fd, size);
        else if (std::memcmp(signature, "\x89PNG\r\n\x1A\n", kPngSignatureBytes) == 0)
            metadata = readPngMetadata(fd, size);
        else if ((signature[0] == 'I' && signature[1] == 'I') || (signature[0] == 'M' && signature[1] == 'M'))
            metadata = readTiffMetadata(fd, size);
    }
    ::close(fd);
    return metadata;
}

}  // namespace stackalign
