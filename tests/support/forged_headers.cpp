// SPDX-License-Identifier: Apache-2.0
#include "forged_headers.h"

namespace testsupport {

// Builds small files in memory whose headers announce a huge frame, followed by a filler of 4096
// bytes in place of pixels. little and big write the integers in the byte order a format uses,
// riff and box wrap content with its size, and one builder per binary format joins the fields.
// forgedHeaders pairs each recipe with a file name and the size a reader should find. The recipes
// are functions, so a file's bytes, filler included, are put together when make is called and not
// when the table is built.
std::string little(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

namespace {

std::string big(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

const std::string kNoise(4096, '\x5A');  // stands for the compressed data the header announces

// ---- headers as each format lays them out ----

std::string bigTiff(std::uint32_t width, std::uint32_t height) {
    // An entry takes 20 bytes: tag, type, a count of one, and the value itself in the last eight.
    auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint64_t value) {
        return little(tag, 2) + little(type, 2) + little(1, 8) + little(value, 8);
    };
    // The header is 4 + 2 + 2 + 8 = 16 bytes long, so the first directory is at offset 16. Its
    // entries stay in ascending tag order, and the zero after them says that no directory follows.
    return std::string("II\x2B\0", 4) + little(8, 2) + little(0, 2) + little(16, 8) + little(4, 8) +
           entry(256, 4, width) + entry(257, 4, height) + entry(258, 3, 8) + entry(277, 3, 3) + little(0, 8) + kNoise;
}

std::string riff(const std::string& chunk, const std::string& data) {
    // The outer size counts everything after itself: ten data bytes give 4 + 4 + 4 + 10 = 22.
    const std::string body = "WEBP" + chunk + little(data.size(), 4) + data;
    return "RIFF" + little(body.size(), 4) + body;
}

std::string losslessWebp(std::uint32_t width, std::uint32_t height) {
    // Both sides are stored less one in 14 bits each, the width in the low ones, so 16383 is
    // written as 16382.
    return riff("VP8L", "\x2F" + little((width - 1) | (height - 1) << 14, 4) + kNoise);
}

std::string lossyWebp(std::uint32_t width, std::uint32_t height) {
    // Here the sides are stored as they are, with 14 bits for each, which makes 16383 the largest.
    return riff("VP8 ", std::string("\x10\x02\x00\x9D\x01\x2A", 6) + little(width, 2) + little(height, 2) + kNoise);
}

std::string extendedWebp(std::uint32_t width, std::uint32_t height) {
    // Sides are stored less one in three bytes, so 16384 becomes 16383. The filler follows the
    // container, and neither size field counts it.
    return riff("VP8X", little(0, 4) + little(width - 1, 3) + little(height - 1, 3)) + kNoise;
}

std::string codestream(std::uint32_t width, std::uint32_t height) {
    // The segment length 47 is 38 fixed bytes plus three for each of three components. Width and
    // height come twice, as image size and as tile size, so a single tile covers the frame.
    std::string siz = std::string("\xFF\x4F\xFF\x51", 4) + big(47, 2) + big(0, 2) + big(width, 4) + big(height, 4) +
                      big(0, 4) + big(0, 4) + big(width, 4) + big(height, 4) + big(0, 4) + big(0, 4) + big(3, 2);
    for (int c = 0; c < 3; ++c) siz += std::string("\x07\x01\x01", 3);
    return siz + kNoise;
}

// The size includes the box's own eight bytes: the 14 bytes of ihdr give 22.
std::string box(const std::string& type, const std::string& content) { return big(content.size() + 8, 4) + type + content; }

std::string jp2(std::uint32_t width, std::uint32_t height) {
    const std::string signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
    // This header puts height before width, unlike the codestream, which repeats the size.
    const std::string header = box("ihdr", big(height, 4) + big(width, 4) + big(3, 2) + std::string("\x07\x07\x00\x00", 4));
    return signature + box("ftyp", "jp2 " + big(0, 4) + "jp2 ") + box("jp2h", header) + box("jp2c", codestream(width, height));
}

std::string bmp(std::int32_t width, std::int32_t height) {
    // Pixels start at 54, after headers of 14 and 40 bytes. A negative height means rows stored
    // top down, so -30000 still claims 30000 rows.
    return "BM" + little(54 + 4096, 4) + little(0, 4) + little(54, 4) + little(40, 4) + little(width, 4) +
           little(static_cast<std::uint32_t>(height), 4) + little(1, 2) + little(24, 2) + std::string(4 * 6, '\0') +
           kNoise;
}

std::string sunRaster(std::uint32_t width, std::uint32_t height) {
    return std::string("\x59\xA6\x6A\x95", 4) + big(width, 4) + big(height, 4) + big(24, 4) + big(0, 4) + big(1, 4) +
           big(0, 4) + big(0, 4) + kNoise;
}

std::string openExr(std::int32_t width, std::int32_t height) {
    // The window's corners are inclusive: a width of 30000 ends at 29999.
    const std::string window = little(0, 4) + little(0, 4) + little(width - 1, 4) + little(height - 1, 4);
    return std::string("\x76\x2F\x31\x01\x02\0\0\0", 8) + std::string("compression\0compression\0", 24) + little(1, 4) +
           std::string(1, '\0') + std::string("dataWindow\0box2i\0", 17) + little(16, 4) + window + std::string(1, '\0') +
           kNoise;
}

}  // namespace

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.what; }

const std::vector<ForgedCase>& forgedHeaders() {
    // Built once, on the first call, so the returned reference stays valid. The Radiance entry has
    // unequal sides, which shows up a reader that swaps them.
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
    };
    return forged;
}

}  // namespace testsupport
