// SPDX-License-Identifier: Apache-2.0
#include "forged_headers.h"

namespace testsupport {

// Each pass takes the next higher byte, so little(0x1234, 2) gives 34 12. Bytes above the
// requested count are dropped, and `bytes` may not exceed 8, the width of the value. A negative
// int passed in is sign-extended first, so its low four bytes are still its 32-bit two's
// complement form.
std::string little(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

namespace {

// Same bytes as little() with the index running down: big(47, 2) gives 00 2F. JPEG 2000 and Sun
// raster headers need this order.
std::string big(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

const std::string kNoise(4096, '\x5A');  // stands for the compressed data the header announces

// ---- headers as each format lays them out ----

std::string bigTiff(std::uint32_t width, std::uint32_t height) {
    // A BigTIFF entry takes 20 bytes: tag, type, an 8-byte count (here 1) and an 8-byte value
    // field, wide enough to hold the value itself, whatever the type.
    auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint64_t value) {
        return little(tag, 2) + little(type, 2) + little(1, 8) + little(value, 8);
    };
    // File position of the strip: 16 bytes of header, 8 of entry count, 10 entries of 20 and 8 for
    // the next directory's offset, so 232. `entries` must equal the number of entry() calls below,
    // or both the directory and this offset are off.
    const std::uint64_t entries = 10, data = 16 + 8 + entries * 20 + 8;
    // The length 4 is passed because the literal holds a NUL, at which the string would otherwise
    // end. The header then gives the offset size (8), a zero and the directory's position, 16.
    return std::string("II\x2B\0", 4) + little(8, 2) + little(0, 2) + little(16, 8) + little(entries, 8) +
           entry(256, 4, width) + entry(257, 4, height) + entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 2) +
           entry(273, 16, data) + entry(277, 3, 3) + entry(278, 4, height) + entry(279, 16, kNoise.size()) +
           entry(284, 3, 1) + little(0, 8) + kNoise;
}

// ---- classic TIFF: the entries as given (a tag may come twice), the pixel data at offset 8 ----

constexpr std::uint16_t kShort = 3, kLong = 4, kLong8 = 16;
// Pixel data directly follows the 8-byte file header, ahead of the directory, so its offset stays
// the same however many fields are written.
constexpr std::uint32_t kDataOffset = 8;

// One directory entry with a single value. The 64-bit value leaves room for kLong8; classicTiff()
// writes as many of its bytes as the type has.
struct TiffField {
    std::uint16_t tag, type;
    std::uint64_t value;
};

// A type other than kShort and kLong counts as 8 bytes wide.
std::size_t typeBytes(std::uint16_t type) { return type == kShort ? 2 : type == kLong ? 4 : 8; }

// Lays out header, data, padding, directory and then the values too long for their entries. Fields
// are written in the order given, without sorting or merging, which is what lets a tag appear
// twice.
std::string classicTiff(const std::vector<TiffField>& fields, const std::string& data) {
    // Rounded up to an even offset, since TIFF wants directories on a word boundary. 768 bytes of
    // data put it at 776; an odd length gets one padding byte below.
    const std::size_t directory = kDataOffset + data.size() + data.size() % 2;
    // First byte after the directory: 2 for the entry count, 12 per entry, 4 for the next
    // directory's offset. With 4096 bytes of data and 9 fields that is 4104 + 2 + 108 + 4 = 4218.
    std::size_t outside = directory + 2 + 12 * fields.size() + 4;
    std::string entries = little(fields.size(), 2), values;
    for (const TiffField& f : fields) {
        entries += little(f.tag, 2) + little(f.type, 2) + little(1, 4);
        const std::size_t bytes = typeBytes(f.type);
        if (bytes <= 4) {
            // Short values sit at the start of the 4-byte field, with zeros filling the rest.
            entries += little(f.value, bytes) + std::string(4 - bytes, '\0');
        } else {  // a value longer than the field lies where the field points
            // The offset has to be taken before the value is appended, while values.size() is
            // still the value's own start. Two kLong8 fields after a directory ending at 4218 get
            // 4218 and 4226.
            entries += little(outside + values.size(), 4);
            values += little(f.value, static_cast<int>(bytes));
        }
    }
    // The order of these parts must match the sums behind `directory` and `outside`. The zero
    // after the entries says that no further directory follows.
    return std::string("II\x2A\0", 4) + little(directory, 4) + data + std::string(data.size() % 2, '\0') + entries +
           little(0, 4) + values;
}

// An RGB image of 8-bit samples in one strip or one tile; `size` gives its width and height.
std::vector<TiffField> rgbFields(const std::vector<TiffField>& size, std::size_t dataBytes, bool tiled) {
    // The size fields come first because 256 and 257 are the lowest tags used. There may be two or
    // four of them, so later positions are counted from size.size().
    std::vector<TiffField> fields = size;
    const std::vector<TiffField> rest = {{258, kShort, 8}, {259, kShort, 1}, {262, kShort, 2}, {277, kShort, 3}};
    fields.insert(fields.end(), rest.begin(), rest.end());
    if (!tiled) {  // in the order of their tags
        // Three of the common fields (258, 259, 262) stay ahead of 273 and 277 comes after it. A
        // tiled image gets neither this nor the strip fields below; tiffTiled() appends its own
        // tags.
        fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(size.size() + 3), {273, kLong, kDataOffset});
        fields.push_back({278, kLong, 16});
        fields.push_back({279, kLong, dataBytes});
    }
    return fields;
}

const std::string kSmallRgb(16 * 16 * 3, '\x5A');  // 16x16 pixels

// Both widths precede both heights, so the tags still ascend. With (30000, 16) the forged case
// expects 30000x30000, the first of each.
std::string tiffGivingItsSizeTwice(std::uint32_t first, std::uint32_t second) {
    return classicTiff(rgbFields({{256, kLong, first}, {256, kLong, second}, {257, kLong, first}, {257, kLong, second}},
                                 kSmallRgb.size(), false),
                       kSmallRgb);
}

// An 8-byte value does not fit a classic entry, so here the directory holds only offsets and the
// size itself lies behind it.
std::string tiffWithLong8Size(std::uint64_t width, std::uint64_t height) {
    return classicTiff(rgbFields({{256, kLong8, width}, {257, kLong8, height}}, kNoise.size(), false), kNoise);
}

// One tile; `whole`: with all its pixels, else with those of a 16x16 image only.
std::string tiffTiled(std::uint32_t width, std::uint32_t height, std::uint32_t tileSide, bool whole) {
    // Widening tileSide to std::size_t keeps the product out of 32-bit arithmetic. A whole tile of
    // side 256 takes 196608 bytes, even for a 16x16 image; otherwise there are just 768 bytes,
    // whatever side is claimed.
    const std::string data = whole ? std::string(std::size_t{tileSide} * tileSide * 3, '\x5A') : kSmallRgb;
    std::vector<TiffField> fields = rgbFields({{256, kLong, width}, {257, kLong, height}}, 0, true);
    const std::vector<TiffField> tile = {
        {322, kLong, tileSide}, {323, kLong, tileSide}, {324, kLong, kDataOffset}, {325, kLong, data.size()}};
    // Tags 322 to 325 are higher than the 277 that ends the tiled field list, so appending keeps
    // the order.
    fields.insert(fields.end(), tile.begin(), tile.end());
    return classicTiff(fields, data);
}

// Only the rows-per-strip value changes; the strip still holds the 768 bytes of a 16x16 image.
std::string tiffInStripsOf(std::uint32_t rowsPerStrip) {
    std::vector<TiffField> fields = rgbFields({{256, kLong, 16}, {257, kLong, 16}}, kSmallRgb.size(), false);
    for (TiffField& f : fields)
        if (f.tag == 278) f.value = rowsPerStrip;
    return classicTiff(fields, kSmallRgb);
}

// `chunk` must be four characters, hence the space in "VP8 ". The chunk size counts its data
// alone, while the RIFF size counts everything from "WEBP" on, without the first 8 bytes.
std::string riff(const std::string& chunk, const std::string& data) {
    const std::string body = "WEBP" + chunk + little(data.size(), 4) + data;
    return "RIFF" + little(body.size(), 4) + body;
}

std::string losslessWebp(std::uint32_t width, std::uint32_t height) {
    // The shift binds tighter than the |, so width - 1 fills the low 14 bits and height - 1 the
    // next 14. For 16383 both are 0x3FFE, giving 0x0FFFBFFE. A width above 16384 would spill into
    // the height.
    return riff("VP8L", "\x2F" + little((width - 1) | (height - 1) << 14, 4) + kNoise);
}

std::string lossyWebp(std::uint32_t width, std::uint32_t height) {
    // Lossy frames store the size itself, not size minus one, in the low 14 bits of each 16-bit
    // field, so 16383 is the largest that fits.
    return riff("VP8 ", std::string("\x10\x02\x00\x9D\x01\x2A", 6) + little(width, 2) + little(height, 2) + kNoise);
}

std::string extendedWebp(std::uint32_t width, std::uint32_t height) {
    // Sizes are stored minus one in 3 bytes: 16384 becomes FF 3F 00. The filler is added outside
    // riff(), so the RIFF size covers just the 22 bytes up to the end of this chunk.
    return riff("VP8X", little(0, 4) + little(width - 1, 3) + little(height - 1, 3)) + kNoise;
}

std::string codestream(std::uint32_t width, std::uint32_t height) {
    // The segment length 47 is 38 fixed bytes plus 3 for each of the 3 components, without the
    // marker, so it must change with the component count. The second width and height make one
    // tile as large as the image.
    std::string siz = std::string("\xFF\x4F\xFF\x51", 4) + big(47, 2) + big(0, 2) + big(width, 4) + big(height, 4) +
                      big(0, 4) + big(0, 4) + big(width, 4) + big(height, 4) + big(0, 4) + big(0, 4) + big(3, 2);
    // Per component: 8 bits unsigned (stored as depth minus one) and no subsampling in either
    // direction.
    for (int c = 0; c < 3; ++c) siz += std::string("\x07\x01\x01", 3);
    return siz + kNoise;
}

// The length counts its own 8-byte header too, so an empty box says 8. `type` must be four
// characters.
std::string box(const std::string& type, const std::string& content) { return big(content.size() + 8, 4) + type + content; }

// `freeBoxes` empty boxes between the header box and the codestream.
std::string jp2(std::uint32_t width, std::uint32_t height, int freeBoxes = 0) {
    const std::string signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
    // The image header box gives height before width, the reverse of the codestream.
    const std::string header = box("ihdr", big(height, 4) + big(width, 4) + big(3, 2) + std::string("\x07\x07\x00\x00", 4));
    std::string free;
    // Each adds 8 bytes, so 100 of them push the codestream 800 bytes further back.
    for (int i = 0; i < freeBoxes; ++i) free += box("free", "");
    return signature + box("ftyp", "jp2 " + big(0, 4) + "jp2 ") + box("jp2h", header) + free +
           box("jp2c", codestream(width, height));
}

// A negative height marks rows stored from the top down, so the forged case passes -30000 and
// expects 30000. Pixel data starts at 54, after 14 bytes of file header and 40 of image header;
// the 4096 in the file size has to follow the size of kNoise.
std::string bmp(std::int32_t width, std::int32_t height) {
    return "BM" + little(54 + 4096, 4) + little(0, 4) + little(54, 4) + little(40, 4) + little(width, 4) +
           little(static_cast<std::uint32_t>(height), 4) + little(1, 2) + little(24, 2) + std::string(4 * 6, '\0') +
           kNoise;
}

// Eight big-endian 32-bit words, then the filler. The word after the depth of 24 is the data
// length, left at 0.
std::string sunRaster(std::uint32_t width, std::uint32_t height) {
    return std::string("\x59\xA6\x6A\x95", 4) + big(width, 4) + big(height, 4) + big(24, 4) + big(0, 4) + big(1, 4) +
           big(0, 4) + big(0, 4) + kNoise;
}

// Name and type each end with a NUL; the length that follows counts the value alone.
std::string exrAttribute(const std::string& name, const std::string& type, const std::string& value) {
    return name + std::string(1, '\0') + type + std::string(1, '\0') + little(value.size(), 4) + value;
}

// The window's corners are inclusive, so a width of 30000 is written as 0 to 29999. Passed to
// openExr() as `before`, a 16x16 window precedes the real one, and that case expects the later,
// 30000x30000.
std::string exrWindow(std::int32_t width, std::int32_t height) {
    return exrAttribute("dataWindow", "box2i", little(0, 4) + little(0, 4) + little(width - 1, 4) + little(height - 1, 4));
}

// `before`: attributes ahead of the compression and the data window.
std::string openExr(std::int32_t width, std::int32_t height, const std::string& before = "") {
    return std::string("\x76\x2F\x31\x01\x02\0\0\0", 8) + before + exrAttribute("compression", "compression", "\0") +
           exrWindow(width, height) + std::string(1, '\0') + kNoise;
}

// Above 65536, so whatever follows a comment of this length lies beyond the first 64 KiB.
constexpr std::size_t kBeyondTheFirstBytes = 70000;  // more than anything reads at once
const std::string kLongComment(kBeyondTheFirstBytes, 'c');

// Whole comment lines are added until the limit is reached, which puts the format and size lines
// behind it. The size line gives height first.
std::string radianceLongHeader(int width, int height) {
    std::string lines = "#?RADIANCE\n";
    while (lines.size() < kBeyondTheFirstBytes) lines += "# a comment line of the header\n";
    return lines + "FORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n" +
           kNoise;
}

}  // namespace

// GoogleTest finds these overloads through the type's namespace and prints the case's name rather
// than the bytes of the struct.
void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.what; }
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.what; }

// The list is built on the first call and lives until the program ends, so references to its cases
// stay valid. The bytes are made only when `make` is called. Pixel data is complete for 16x16: 3
// bytes a pixel in the PPM, 12 in the float map, 4 in the Radiance file.
const std::vector<SoundCase>& soundHeaders() {
    static const std::vector<SoundCase> sound = {
        {"TiffStripsTallerThanTheImage", "strips.tif", [] { return tiffInStripsOf(0xFFFFFFFF); }},
        {"TiffTileOfAWriterDefault", "tile.tif", [] { return tiffTiled(16, 16, 256, true); }},
        {"TiffTileOfTheImage", "tile.tif", [] { return tiffTiled(16, 16, 16, true); }},
        {"PortablePixmapCommentEndingInCarriageReturn", "small.ppm",
         [] { return "P6\n# made here\r16 16\n255\n" + kSmallRgb; }},
        {"PortableFloatMapSignedSize", "small.pfm",
         [] { return "PF\n+16 +16\n-1.0\n" + std::string(16 * 16 * 12, '\0'); }},
        {"RadianceWithComments", "small.hdr",
         [] { return "#?RADIANCE\n# made here\nFORMAT=32-bit_rle_rgbe\n\n-Y +16 +X 16\n" + std::string(16 * 16 * 4, '\x40'); }},
    };
    return sound;
}

// The numbers after `make` are the width, height and tile side a reader should find, which can
// differ from the arguments, as with the top-down BMP. Unreadable cases give zeros and set the
// last flag. TiffDirectoryBeyondTheEnd cuts a 914-byte file at 900, inside the last entry of its
// directory.
const std::vector<ForgedCase>& forgedHeaders() {
    static const std::vector<ForgedCase> forged = {
        {"BigTiff", "big.tif", [] { return bigTiff(30000, 30000); }, 30000, 30000},
        {"LosslessWebp", "big.webp", [] { return losslessWebp(16383, 16383); }, 16383, 16383},
        {"LossyWebp", "big.webp", [] { return lossyWebp(16383, 16383); }, 16383, 16383},
        {"ExtendedWebp", "big.webp", [] { return extendedWebp(16384, 16384); }, 16384, 16384},
        {"Jpeg2000Codestream", "big.j2k", [] { return codestream(16000, 16000); }, 16000, 16000},
        {"Jp2", "big.jp2", [] { return jp2(16000, 16000); }, 16000, 16000},
        {"PortableFloatMap", "big.pfm", [] { return "PF\n30000 30000\n-1.0\n" + kNoise; }, 30000, 30000},
        {"PortablePixmapWithComment", "big.ppm", [] { return "P6\n# made here\n30000\n30000 255\n" + kNoise; }, 30000,
         30000},
        {"PortableArbitraryMap", "big.pam",
         [] { return "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + kNoise; }, 30000,
         30000},
        {"BmpTopDown", "big.bmp", [] { return bmp(30000, -30000); }, 30000, 30000},
        {"SunRaster", "big.ras", [] { return sunRaster(30000, 30000); }, 30000, 30000},
        {"RadianceHdr", "big.hdr", [] { return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 20000\n" + kNoise; },
         20000, 30000},
        {"OpenExr", "big.exr", [] { return openExr(30000, 30000); }, 30000, 30000},
        // as the decoders read them: every box, every line, the first of a tag given twice, ...
        {"Jp2ManyBoxesBeforeTheCodestream", "big.jp2", [] { return jp2(16000, 16000, 100); }, 16000, 16000},
        {"TiffSizeGivenTwice", "big.tif", [] { return tiffGivingItsSizeTwice(30000, 16); }, 30000, 30000},
        {"TiffSizeInLong8", "big.tif", [] { return tiffWithLong8Size(30000, 30000); }, 30000, 30000},
        {"TiffTileBeyondTheImage", "tile.tif", [] { return tiffTiled(16, 16, 16368, false); }, 16, 16, 16368},
        {"RadianceHeaderBeyond64KiB", "big.hdr", [] { return radianceLongHeader(16000, 16000); }, 16000, 16000},
        {"RadianceSignedSize", "big.hdr",
         [] { return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y +16000 +X 16000\n" + kNoise; }, 16000, 16000},
        {"RadianceSizeWrappingAround", "big.hdr",  // 2^32 + 16000, as a 32-bit int
         [] { return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4294983296 +X 16000\n" + kNoise; }, 16000, 16000},
        {"PortableBitmapCommentBeyond64KiB", "big.pbm", [] { return std::string("P4\n#") + kLongComment + "\n30000 30000\n" + kNoise; },
         30000, 30000},
        {"PortablePixmapCommentEndingInCarriageReturn", "big.ppm",
         [] { return "P6\n# made here\r30000 30000\n255\n" + kNoise; }, 30000, 30000},
        {"PortableFloatMapSignedSize", "big.pfm", [] { return "PF\n+30000 +30000\n-1.0\n" + kNoise; }, 30000, 30000},
        {"PortableArbitraryMapCommentBeyond64KiB", "big.pam",
         [] { return std::string("P7\n#") + kLongComment + "\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + kNoise; },
         30000, 30000},
        {"PortableArbitraryMapLeadingZeros", "big.pam",  // decimal all the same
         [] { return "P7\nWIDTH 030000\nHEIGHT 030000\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + kNoise; }, 30000, 30000},
        {"OpenExrAttributeBeyond64KiB", "big.exr",
         [] { return openExr(30000, 30000, exrAttribute("comments", "string", kLongComment)); }, 30000, 30000},
        {"OpenExrDataWindowGivenTwice", "big.exr", [] { return openExr(30000, 30000, exrWindow(16, 16)); }, 30000, 30000},
        // headers that cannot be read as their decoders read them
        {"TiffDirectoryBeyondTheEnd", "cut.tif", [] { return tiffGivingItsSizeTwice(16, 16).substr(0, 900); }, 0, 0, 0,
         true},
        {"Jp2BoxBeyondTheEnd", "cut.jp2", [] { return jp2(16000, 16000).substr(0, 60) + big(1 << 30, 4) + "free"; }, 0, 0,
         0, true},
        {"PortablePixmapEndingInAComment", "cut.ppm", [] { return "P6\n30000 # and no height"; }, 0, 0, 0, true},
        {"RadianceWithoutSize", "cut.hdr", [] { return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n"; }, 0, 0, 0, true},
    };
    return forged;
}

}  // namespace testsupport
