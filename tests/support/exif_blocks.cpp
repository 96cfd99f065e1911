// SPDX-License-Identifier: Apache-2.0
#include "exif_blocks.h"

#include "colour_profiles.h"
#include "tool_runner.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <tiffio.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

constexpr std::uint16_t kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7;
constexpr std::size_t kJpegSignatureBytes = 2;
// These 33 bytes stay in front, since the header chunk must be a PNG's first.
constexpr std::size_t kPngHeaderEnd = 8 + 4 + 4 + 13 + 4;  // signature, then IHDR: length, type, data, CRC

// Writes numbers in the block's byte order: 0x0112 in 2 bytes is 01 12 when big and 12 01
// otherwise.
struct Writer {
    bool big;
    std::string put(std::uint64_t value, int bytes) const {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (big ? bytes - 1 - i : i);
            out += static_cast<char>((value >> shift) & 0xFF);
        }
        return out;
    }
};

// One entry; value in the block's byte order. pointsTo names a directory (its index) whose
// offset is the value; forcedOffset replaces the offset of a value beyond 4 bytes.
struct TestEntry {
    std::uint16_t tag, type;
    // Written as given and never compared with value's size, which lets a fault declare a count
    // that the data does not bear out.
    std::uint32_t count;
    std::string value;
    // An index into the directories passed to layOut; -1 means the entry holds a plain value.
    int pointsTo = -1;
    std::int64_t forcedOffset = -1;
};

// An entry count of 2 bytes, 12 bytes an entry, 4 for the next directory's offset, then the long
// values padded to even sizes. One entry with an 8-byte value takes 2 + 12 + 4 + 8 = 26. It must
// follow the same rules as layOut, which checks its result against these sums.
std::size_t directoryBytes(const std::vector<TestEntry>& entries) {
    std::size_t bytes = 2 + 12 * entries.size() + 4;
    for (const TestEntry& e : entries)
        if (e.value.size() > 4) bytes += e.value.size() + (e.value.size() & 1);
    return bytes;
}

// Header, then the directories one after the other, each followed by its values.
std::string layOut(const std::vector<std::vector<TestEntry>>& directories, const Writer& w) {
    // All offsets are worked out before anything is written, because an entry may point to a
    // directory that comes later.
    std::vector<std::size_t> offsets;
    // The header's size: 2 bytes of byte order, 2 for the number 42 and 4 for the offset of
    // directory 0, which is therefore 8.
    std::size_t at = 8;
    for (const auto& d : directories) {
        offsets.push_back(at);
        at += directoryBytes(d);
    }
    const std::size_t total = at;
    std::string block = (w.big ? std::string("MM") : std::string("II")) + w.put(42, 2) + w.put(8, 4);
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const auto& d = directories[i];
        std::string table = w.put(d.size(), 2), values;
        // Values too long for their entry start right after the directory's table.
        const std::size_t valuesAt = offsets[i] + 2 + 12 * d.size() + 4;
        for (const TestEntry& e : d) {
            table += w.put(e.tag, 2) + w.put(e.type, 2) + w.put(e.count, 4);
            if (e.pointsTo >= 0) {
                table += w.put(offsets[e.pointsTo], 4);
            } else if (e.value.size() <= 4) {
                // A short value sits in the entry itself, at the front of the 4 bytes in either
                // byte order, with zeros after it.
                table += e.value + std::string(4 - e.value.size(), '\0');
            } else {
                // A forced offset changes only what the entry says. The value is still stored in
                // its usual place, so the block's size and the other offsets stay the same.
                table += w.put(
                    e.forcedOffset >= 0 ? static_cast<std::uint64_t>(e.forcedOffset) : valuesAt + values.size(), 4);
                values += e.value;
                if (values.size() & 1) values += '\0';
            }
        }
        // No next directory: the others are reached through pointer entries and not as further
        // images.
        table += w.put(0, 4);
        block += table + values;
    }
    if (block.size() != total) throw std::logic_error("EXIF block laid out wrongly");
    return block;
}

// EXIF text ends in a zero byte, which its count includes.
std::string text(const char* value) {
    return std::string(value) + '\0';
}

// For JPEG and PNG fields, which are big-endian whatever the order inside the EXIF block.
std::string bigEndian(unsigned long value, int bytes) {
    return Writer{true}.put(value, bytes);
}

// EXIF's UNICODE text: its character code, then UCS-2 in the block's byte order.
std::string unicodeText(const char* value, const Writer& w) {
    // Each char is widened to 2 bytes, so "A" becomes 00 41 in a big-endian block.
    std::string out("UNICODE\0", 8);
    for (const char* c = value; *c; ++c) out += w.put(static_cast<unsigned char>(*c), 2);
    return out;
}

// This type's elements are single bytes, so the count is the value's length.
TestEntry undefinedEntry(std::uint16_t tag, const std::string& value) {
    return {tag, kUndefined, static_cast<std::uint32_t>(value.size()), value};
}

// The directories that follow directory 0 and the EXIF directory for the faults that add them,
// the pointers to them added to those two.
void addFaultDirectories(ExifFault fault, const Writer& w, std::vector<std::vector<TestEntry>>& directories) {
    constexpr std::uint16_t kGpsPointer = 0x8825, kInteroperabilityPointer = 0xA005, kUnknownType = 99;
    // The index that the first added directory will get, 2 when called from testExifBlock. It is
    // taken before the push so that the pointer entry can name it.
    const int next = static_cast<int>(directories.size());
    // These references point into directories, and a push_back may move its elements. Each case
    // therefore inserts its pointer entries first and appends the new directory last.
    std::vector<TestEntry>& primary = directories[0];
    std::vector<TestEntry>& exif = directories[1];
    // Keeps the entries in ascending tag order, as TIFF requires, without the callers knowing the
    // neighbours.
    const auto sortedInsert = [](std::vector<TestEntry>& entries, const TestEntry& entry) {
        auto at = entries.begin();
        while (at != entries.end() && at->tag < entry.tag) ++at;
        entries.insert(at, entry);
    };
    switch (fault) {
    case ExifFault::EmptyGps:
        sortedInsert(primary, {kGpsPointer, kLong, 1, {}, next});
        // A directory without entries still takes 6 bytes: a count of 0 and the offset of the next
        // one.
        directories.push_back({});
        break;
    case ExifFault::GpsOfUnknownTag:
        sortedInsert(primary, {kGpsPointer, kLong, 1, {}, next});
        // The tag and value are ordinary in size, but the type number is none that TIFF defines.
        directories.push_back({{0x0001, kUnknownType, 1, w.put(1, 2)}});
        break;
    case ExifFault::EmptyInteroperability:
        sortedInsert(exif, {kInteroperabilityPointer, kLong, 1, {}, next});
        directories.push_back({});
        break;
    case ExifFault::NullCount:
        sortedInsert(exif, {0x9286, kUndefined, 0, {}});
        break;
    case ExifFault::UnicodeText:
        sortedInsert(exif, undefinedEntry(0x9286, unicodeText(kTestComment, w)));
        sortedInsert(primary, {kGpsPointer, kLong, 1, {}, next});
        // The 4 bytes of this first entry fit in the entry itself; the two texts after it are
        // stored behind the table.
        directories.push_back({{0x0000, 1, 4, std::string("\2\3\0\0", 4)},
                               undefinedEntry(0x001B, unicodeText(kTestProcessingMethod, w)),
                               undefinedEntry(0x001C, unicodeText(kTestArea, w))});
        break;
    // The remaining faults change a count, pointer or offset in testExifBlock and need no further
    // directory.
    default:
        break;
    }
}

}  // namespace

// Builds directory 0 and the EXIF directory as lists of entries, lets addFaultDirectories extend
// them, and leaves all offsets to layOut. Entries must be listed by ascending tag, and the EXIF
// directory must stay at index 1, where its pointer leads. With ExifFault::Loop that pointer leads
// back to directory 0.
std::string testExifBlock(cv::Size stored, bool big, ExifFault fault) {
    const Writer w{big};
    const std::string model = text(kTestModel), lens = text(kTestLens);
    std::vector<TestEntry> primary{
        {0x010F, kAscii, 8, text(kTestMake)},
        {0x0110, kAscii, fault == ExifFault::HugeCount ? 0x7FFFFFFFu : static_cast<std::uint32_t>(model.size()), model},
        {0x0112, kShort, 1, w.put(kTestOrientation, 2)},
        {0x8769, kLong, 1, {}, fault == ExifFault::Loop ? 0 : 1},
    };
    // The maker note holds an offset into the block, as many cameras' do.
    const std::string makerNote =
        std::string("TESTCAM\0", 8) + w.put(1, 2) + w.put(0x0001, 2) + w.put(kLong, 2) + w.put(1, 4) + w.put(8, 4);
    // A rational is two 4-byte numbers, numerator first: 28 and 10 stand for 2.8, 35 and 100 for
    // 0.35. At 8 bytes, each is stored behind the table.
    std::vector<TestEntry> exif{
        {0x829A, kRational, 1, w.put(1, 4) + w.put(250, 4)},
        {0x829D, kRational, 1, w.put(28, 4) + w.put(10, 4)},
        {0x9206, kRational, 1, w.put(35, 4) + w.put(100, 4)},
        {0x927C, kUndefined, static_cast<std::uint32_t>(makerNote.size()), makerNote},
        {0xA002, kLong, 1, w.put(stored.width, 4)},
        {0xA003, kLong, 1, w.put(stored.height, 4)},
        {0xA434, kAscii, static_cast<std::uint32_t>(lens.size()), lens, -1,
         fault == ExifFault::OffsetOutside ? 0x10000 : -1},
    };
    std::vector<std::vector<TestEntry>> directories{primary, exif};
    addFaultDirectories(fault, w, directories);
    return layOut(directories, w);
}

// The length counts itself and the 6-byte identifier, so the block can have at most 65535 - 2 - 6
// = 65527 bytes.
std::string withJpegExif(const std::string& jpeg, const std::string& block) {
    const std::string body = std::string("Exif\0\0", 6) + block;
    return jpeg.substr(0, kJpegSignatureBytes) + "\xFF\xE1" + bigEndian(body.size() + 2, 2) + body +
           jpeg.substr(kJpegSignatureBytes);
}

std::string withPngExif(const std::string& png, const std::string& block) {
    const std::string typeAndData = "eXIf" + block;
    // As in any PNG chunk, the checksum covers type and data, while the length written in front
    // counts the block alone.
    const uLong crc =
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(typeAndData.data()), typeAndData.size());
    return png.substr(0, kPngHeaderEnd) + bigEndian(block.size(), 4) + typeAndData + bigEndian(crc, 4) +
           png.substr(kPngHeaderEnd);
}

// Orientation 6: the stored image's first row is the upright image's right-hand column, top
// first: the upright image turned a quarter counter-clockwise.
cv::Mat storedForOrientation6(const cv::Mat& upright) {
    cv::Mat stored;
    cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    return stored;
}

// Works in two passes: the image is written and closed, then reopened so that the EXIF directory
// can be added and directory 0 rewritten to point to it.
void writeTiffWithExif(const std::filesystem::path& path, const cv::Mat& upright, const std::string& profile) {
    writeTiffWithProfile(path, storedForOrientation6(upright), profile);
    TIFF* tiff = TIFFOpen(path.c_str(), "r+");
    if (!tiff) throw std::runtime_error("cannot open " + path.string());
    TIFFFreeDirectory(tiff);  // the library does not free directory 0 when it makes the EXIF one
    // The new EXIF directory becomes the current one, so the fields set next go there and not to
    // the image.
    TIFFCreateEXIFDirectory(tiff);
    TIFFSetField(tiff, EXIFTAG_EXPOSURETIME, kTestExposure);
    TIFFSetField(tiff, EXIFTAG_SUBJECTDISTANCE, kTestFocusDistance);
    TIFFSetField(tiff, EXIFTAG_LENSMODEL, kTestLens);
    // The same 22 bytes that testExifBlock puts together for a little-endian block.
    const std::string makerNote("TESTCAM\0\1\0\1\0\4\0\1\0\0\0\10\0\0\0", 22);
    TIFFSetField(tiff, EXIFTAG_MAKERNOTE, static_cast<uint32_t>(makerNote.size()), makerNote.data());
    // The dimensions are those of the stored image, whose width is the upright image's height: 64
    // x 48 upright is stored as 48 x 64.
    TIFFSetField(tiff, EXIFTAG_PIXELXDIMENSION, static_cast<uint32_t>(upright.rows));
    TIFFSetField(tiff, EXIFTAG_PIXELYDIMENSION, static_cast<uint32_t>(upright.cols));
    // Known only once the directory is written, which is why the EXIF directory goes first and
    // directory 0 gets the pointer afterwards.
    uint64_t exifOffset = 0;
    if (!TIFFWriteCustomDirectory(tiff, &exifOffset)) throw std::runtime_error("cannot write EXIF to " + path.string());
    // Makes the image's directory current again; the orientation, make and model belong there.
    TIFFSetDirectory(tiff, 0);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, kTestOrientation);
    TIFFSetField(tiff, TIFFTAG_MAKE, kTestMake);
    TIFFSetField(tiff, TIFFTAG_MODEL, kTestModel);
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, exifOffset);
    TIFFRewriteDirectory(tiff);
    TIFFClose(tiff);
}

// Expects an upright image at path and replaces it with the turned one. The fault applies to JPEG
// and PNG only; a .tif gets the same EXIF fields whatever it says.
void embedTestExif(const std::filesystem::path& path, ExifFault fault, const std::string& profile) {
    const cv::Mat upright = cv::imread(path.string(), cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR);
    const std::string extension = path.extension().string();
    if (extension == ".tif") return writeTiffWithExif(path, upright, profile);
    const cv::Mat stored = storedForOrientation6(upright);
    std::vector<uchar> encoded;
    cv::imencode(extension, stored, encoded);
    const std::string plain(encoded.begin(), encoded.end());
    // PNG files get a big-endian block and JPEG files a little-endian one, so the two formats
    // between them cover both byte orders.
    const bool png = extension == ".png";
    const std::string block = testExifBlock(stored.size(), png, fault);
    writeBytes(path, png ? withPngExif(plain, block) : withJpegExif(plain, block));
    // Comes last because writeBytes replaces the whole file. embedProfile inserts at the same
    // place, so the profile ends up in front of the EXIF data.
    if (!profile.empty()) embedProfile(path, profile);
}

namespace {

// TIFFGetField writes through an untyped pointer, so the variable must have the width that the
// library uses for this tag. The field's own description decides between float and double.
double rationalField(TIFF* tiff, ttag_t tag, bool& found) {
    const TIFFField* field = TIFFFieldWithTag(tiff, tag);
    if (field && TIFFFieldSetGetSize(field) == 4) {
        float value = 0;
        found = TIFFGetField(tiff, tag, &value) == 1;
        return value;
    }
    double value = 0;
    found = TIFFGetField(tiff, tag, &value) == 1;
    return value;
}

std::string textField(TIFF* tiff, ttag_t tag) {
    const char* value = nullptr;
    // The returned text belongs to the open TIFF; turning it into a std::string copies it. A
    // missing tag gives an empty string.
    return TIFFGetField(tiff, tag, &value) == 1 && value ? value : "";
}

}  // namespace

ExifFacts exifFacts(const std::filesystem::path& path) {
    ExifFacts facts;
    // Applies to the whole process from here on, not just to this file.
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) return facts;
    facts.opened = true;
    uint16_t orientation = 0;
    // TIFFGetField does not fill in defaults, so this tells a stored orientation from a missing
    // one.
    facts.hasOrientation = TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) == 1;
    facts.orientation = orientation;
    facts.make = textField(tiff, TIFFTAG_MAKE);
    facts.model = textField(tiff, TIFFTAG_MODEL);
    uint64_t exifOffset = 0;
    // A successful read makes the EXIF directory current, so the orientation, make and model had
    // to be read before it.
    if (TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifOffset) == 1 && TIFFReadEXIFDirectory(tiff, exifOffset)) {
        facts.hasExif = true;
        bool found = false;
        facts.exposure = rationalField(tiff, EXIFTAG_EXPOSURETIME, found);
        facts.focusDistance = rationalField(tiff, EXIFTAG_SUBJECTDISTANCE, found);
        facts.lens = textField(tiff, EXIFTAG_LENSMODEL);
        // Without the tag, the member keeps its initial value.
        TIFFGetField(tiff, EXIFTAG_PIXELXDIMENSION, &facts.pixelWidth);
        TIFFGetField(tiff, EXIFTAG_PIXELYDIMENSION, &facts.pixelHeight);
        uint32_t count = 0;
        void* data = nullptr;
        // Only the tag's presence is reported; count and data are there because the call needs
        // somewhere to write them.
        facts.hasMakerNote = TIFFGetField(tiff, EXIFTAG_MAKERNOTE, &count, &data) == 1;
    }
    TIFFClose(tiff);
    return facts;
}

}  // namespace testsupport
