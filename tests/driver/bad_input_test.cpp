// SPDX-License-Identifier: Apache-2.0
// The real binary on odd and broken input files: each either works, or ends with its one-line
// message and exit status; never a crash, a hang or a line that is not one of the tool's own.
#include "colour_profiles.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include <sys/stat.h>

#include <array>
#include <functional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::isDocumentedLine;
using testsupport::linesOf;
using testsupport::messageLines;
using testsupport::runTool;
using testsupport::TempDir;
using testsupport::texturedImage;
using testsupport::ToolRun;
using testsupport::writeBytes;
using testsupport::writeShiftedViews;

const cv::Size kFrameSize{320, 240};
constexpr int kCompleteRunDoneLines = 4;

std::string encoded(const cv::Mat& image, const std::string& extension, const std::vector<int>& parameters = {}) {
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, image, bytes, parameters)) throw std::runtime_error("cannot encode " + extension);
    return {bytes.begin(), bytes.end()};
}

// ---- hand-made files ----

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void putBigEndian32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A real PNG of a small image whose header is changed to claim width x height (the header's
// checksum made to fit), so that the decoder trusts it; the data stays that of the small image.
std::string pngClaiming(int width, int height) {
    std::string png = encoded(texturedImage({64, 48}, 5), ".png");
    constexpr std::size_t kHeaderChunk = 8;  // after the signature: length, "IHDR", data, CRC
    constexpr std::size_t kHeaderData = kHeaderChunk + 8;
    constexpr std::size_t kHeaderDataBytes = 13;
    putBigEndian32(png, kHeaderData, static_cast<std::uint32_t>(width));
    putBigEndian32(png, kHeaderData + 4, static_cast<std::uint32_t>(height));
    putBigEndian32(png, kHeaderData + kHeaderDataBytes, crc32(png.substr(kHeaderChunk + 4, 4 + kHeaderDataBytes)));
    return png;
}

// A real JPEG of a small image whose frame header claims width x height: a few hundred bytes
// that would make the decoder allocate and fill the whole claimed image.
std::string jpegClaiming(int width, int height) {
    std::string jpeg = encoded(texturedImage({64, 48}, 5), ".jpg");
    const std::size_t frame = jpeg.find("\xFF\xC0");
    if (frame == std::string::npos) throw std::runtime_error("no baseline frame header");
    constexpr std::size_t kHeightOffset = 5;  // marker, length, precision, then height and width
    jpeg[frame + kHeightOffset] = static_cast<char>(height >> 8);
    jpeg[frame + kHeightOffset + 1] = static_cast<char>(height & 0xFF);
    jpeg[frame + kHeightOffset + 2] = static_cast<char>(width >> 8);
    jpeg[frame + kHeightOffset + 3] = static_cast<char>(width & 0xFF);
    return jpeg;
}

// An EXIF segment holding only an orientation tag, in little-endian TIFF layout.
std::string exifOrientationSegment(std::uint16_t orientation) {
    const std::string payload = std::string("Exif\0\0", 6) +
                                std::string("II\x2a\0\x08\0\0\0", 8) +        // TIFF header, IFD at 8
                                std::string("\x01\0", 2) +                      // one entry
                                std::string("\x12\x01\x03\0\x01\0\0\0", 8) +    // 0x0112, SHORT, count 1
                                std::string(1, static_cast<char>(orientation)) + std::string(3, '\0') +
                                std::string(4, '\0');                           // no next IFD
    const std::size_t length = payload.size() + 2;
    return std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + payload;
}

// The JPEG with an EXIF orientation segment right after its start-of-image marker.
std::string withOrientation(const std::string& jpeg, std::uint16_t orientation) {
    return jpeg.substr(0, 2) + exifOrientationSegment(orientation) + jpeg.substr(2);
}

// ---- files that cannot be read ----

struct UnreadableCase {
    const char* what;
    std::string name;
    std::string shown;  // the name as messages show it
    std::function<void(const fs::path&)> make;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.what; }

class UnreadableInput : public testing::TestWithParam<std::tuple<UnreadableCase, int>> {};

// At index 0 nothing is written; later, the images before it are still aligned and written.
TEST_P(UnreadableInput, IsReportedByNameWithStatusOne) {
    const auto& [c, position] = GetParam();
    TempDir dir;
    std::vector<std::string> arguments = writeShiftedViews(dir.path(), 3);
    c.make(dir / c.name);
    arguments.insert(arguments.begin() + position, c.name);
    const auto before = fileNames(dir.path());

    const ToolRun run = runTool(arguments, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> written;
    if (position == 0) {
        EXPECT_EQ(messageLines(run.err), std::vector<std::string>{"stackalign: error: cannot read image " + c.shown});
    } else {
        const std::string warning = "stackalign: warning: cannot read image " + c.shown +
                                    "; it and the images after it (3 in all) are left out";
        EXPECT_EQ(linesOf(run.err), (std::vector<std::string>{warning, "Done", "Done", "Done", "Done"}));
        written = {"a0000.tif"};
    }
    auto expected = before;
    expected.insert(expected.end(), written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fileNames(dir.path()), expected);
}

const UnreadableCase kUnreadable[] = {
    {"ZeroBytes", "zero.jpg", "'zero.jpg'", [](const fs::path& p) { writeBytes(p, ""); }},
    {"TextNamedJpeg", "notes.jpg", "'notes.jpg'", [](const fs::path& p) { writeBytes(p, "not an image\n"); }},
    {"Directory", "folder.png", "'folder.png'", [](const fs::path& p) { fs::create_directory(p); }},
    {"Fifo", "z.jpg", "'z.jpg'", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"CharacterDevice", "null.jpg", "'null.jpg'", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    {"HeaderClaimsTenGigapixels", "huge.png", "'huge.png'",
     [](const fs::path& p) { writeBytes(p, pngClaiming(100000, 100000)); }},
    {"HeaderClaimsLargeSizeWithLittleData", "large.png", "'large.png'",
     [](const fs::path& p) { writeBytes(p, pngClaiming(20000, 20000)); }},
    {"JpegHeaderClaims300Megapixels", "bomb.jpg", "'bomb.jpg'",
     [](const fs::path& p) { writeBytes(p, jpegClaiming(20000, 15000)); }},
    {"PngCutShort", "cut.png", "'cut.png'",
     [](const fs::path& p) {
         const std::string png = encoded(texturedImage(kFrameSize, 3), ".png");
         writeBytes(p, png.substr(0, png.size() / 2));
     }},
    {"MissingWithLineEndInName", "miss\ning.png", "'miss\\x0aing.png'", [](const fs::path&) {}},
};

INSTANTIATE_TEST_SUITE_P(Files, UnreadableInput,
                         testing::Combine(testing::ValuesIn(kUnreadable), testing::Values(0, 1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).what) + "AtIndex" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- unusual files that are read and aligned ----

struct Stack {
    std::vector<std::string> names;
    cv::Mat first;  // image 0 as the tool must load it: 8-bit, three channels
};

struct AcceptedCase {
    const char* what;
    std::function<Stack(const fs::path&)> make;
    double tolerance;  // largest difference allowed between output 0 and Stack::first
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.what; }

class AcceptedInput : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedInput, IsAlignedAndWrittenAtTheSizeOfImageZero) {
    const AcceptedCase& c = GetParam();
    TempDir dir;
    const Stack stack = c.make(dir.path());
    const auto before = fileNames(dir.path());

    const ToolRun run = runTool(stack.names, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(linesOf(run.err), std::vector<std::string>(kCompleteRunDoneLines, "Done"));
    auto expected = before;
    for (std::size_t k = 0; k < stack.names.size(); ++k) expected.push_back("a000" + std::to_string(k) + ".tif");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fileNames(dir.path()), expected);

    const cv::Mat first = cv::imread((dir / "a0000.tif").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(first.type(), CV_8UC3);
    ASSERT_EQ(first.size(), stack.first.size());
    EXPECT_LE(cv::norm(first, stack.first, cv::NORM_INF), c.tolerance);
    for (std::size_t k = 1; k < stack.names.size(); ++k) {
        const cv::Mat out = cv::imread((dir / ("a000" + std::to_string(k) + ".tif")).string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(out.type(), CV_8UC3) << k;
        EXPECT_EQ(out.size(), stack.first.size()) << k;
    }
}

// The bytes of a little-endian TIFF whose first directory entry for tag `from` is made an entry
// for tag `to` with no values at all.
std::string withEmptyTag(const std::string& tiff, std::uint16_t from, std::uint16_t to) {
    auto get16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(tiff[at]) | std::uint8_t(tiff[at + 1]) << 8); };
    std::size_t directory = 0;
    for (int i = 3; i >= 0; --i) directory = directory << 8 | std::uint8_t(tiff[4 + i]);
    std::string changed = tiff;
    constexpr std::size_t kEntryBytes = 12;
    for (std::size_t e = 0; e < get16(directory); ++e) {
        const std::size_t entry = directory + 2 + e * kEntryBytes;
        if (get16(entry) != from) continue;
        changed[entry] = static_cast<char>(to & 0xFF);
        changed[entry + 1] = static_cast<char>(to >> 8);
        for (int i = 4; i < 8; ++i) changed[entry + i] = 0;  // the count
        return changed;
    }
    throw std::runtime_error("no such tag");
}

// Image 0 of a shifted stack rewritten as a TIFF with an empty metadata tag.
Stack tiffWithEmptyTag(const fs::path& dir, std::uint16_t tag) {
    constexpr std::uint16_t kIccTag = 34675;
    std::vector<std::string> names = writeShiftedViews(dir, 3);
    const cv::Mat first = cv::imread((dir / names[0]).string());
    const fs::path path = dir / "tagged.tif";
    testsupport::writeTiffWithProfile(path, first, "abcd");  // four bytes, held in the entry itself
    writeBytes(path, withEmptyTag(testsupport::readBytes(path), kIccTag, tag));
    names[0] = "tagged.tif";
    return {names, first};
}

// Image 0 of writeShiftedViews as the tool loads it.
cv::Mat viewZero(const fs::path& dir) { return cv::imread((dir / "p0.png").string(), cv::IMREAD_COLOR); }

Stack sixteenBit(const fs::path& dir, const std::string& extension) {
    std::vector<std::string> names = writeShiftedViews(dir, 3);
    const cv::Mat eight = viewZero(dir);
    cv::Mat sixteen;
    eight.convertTo(sixteen, CV_16UC3, 257.0);  // full range: v -> v * 257
    const std::string name = "deep" + extension;
    if (!cv::imwrite((dir / name).string(), sixteen)) throw std::runtime_error("cannot write " + name);
    names[0] = name;
    return {names, eight};
}

// Image 0 as floating-point samples from 0 to 1.
Stack floatingPoint(const fs::path& dir, const std::string& extension) {
    std::vector<std::string> names = writeShiftedViews(dir, 3);
    const cv::Mat eight = viewZero(dir);
    cv::Mat samples;
    eight.convertTo(samples, CV_32FC3, 1.0 / 255.0);
    const std::string name = "float" + extension;
    if (!cv::imwrite((dir / name).string(), samples)) throw std::runtime_error("cannot write " + name);
    names[0] = name;
    return {names, eight};
}

// How a TIFF of floating-point samples is laid out.
struct FloatTiffLayout {
    int bits = 32;           // 16 (half), 32 or 64
    bool planesApart = false;
    int tileSide = 0;        // 0: in strips of 16 rows
    bool predicted = false;  // deflated after the floating-point predictor
    bool grey = false;
};

// Image 0 as a TIFF of floating-point samples from 0 to 1, as raw converters and scientific
// cameras write them.
Stack floatingPointTiff(const fs::path& dir, const FloatTiffLayout& layout) {
    std::vector<std::string> names = writeShiftedViews(dir, 3);
    cv::Mat expected = viewZero(dir), samples;
    if (layout.grey) {
        cv::cvtColor(expected, samples, cv::COLOR_BGR2GRAY);
        cv::cvtColor(samples, expected, cv::COLOR_GRAY2BGR);
    } else {
        cv::cvtColor(expected, samples, cv::COLOR_BGR2RGB);
    }
    samples.convertTo(samples, CV_32F, 1.0 / 255.0);
    if (layout.bits != 32) samples.convertTo(samples, layout.bits == 16 ? CV_16F : CV_64F);
    std::vector<cv::Mat> planes{samples};
    if (layout.planesApart) cv::split(samples, planes);
    names[0] = "ieee.tif";
    TIFF* tiff = TIFFOpen((dir / names[0]).c_str(), "w");
    if (!tiff) throw std::runtime_error("cannot write ieee.tif");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(samples.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(samples.rows));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples.channels());
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planesApart ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (layout.predicted) {
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    }
    if (layout.tileSide == 0) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
        for (std::size_t p = 0; p < planes.size(); ++p)
            for (int y = 0; y < samples.rows; ++y)
                TIFFWriteScanline(tiff, planes[p].ptr(y), static_cast<uint32_t>(y), static_cast<uint16_t>(p));
    } else {
        const int side = layout.tileSide;
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
        for (std::size_t p = 0; p < planes.size(); ++p)
            for (int y = 0; y < samples.rows; y += side)
                for (int x = 0; x < samples.cols; x += side) {
                    cv::Mat tile = cv::Mat::zeros(side, side, planes[p].type());
                    const cv::Rect inside(x, y, std::min(side, samples.cols - x), std::min(side, samples.rows - y));
                    planes[p](inside).copyTo(tile(cv::Rect({0, 0}, inside.size())));
                    TIFFWriteTile(tiff, tile.data, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0,
                                  static_cast<uint16_t>(p));
                }
    }
    TIFFClose(tiff);
    return {names, expected};
}

const AcceptedCase kAccepted[] = {
    // Metadata tags without values: the library leaves them out; the pixels are sound.
    {"TiffWithEmptyIccTag", [](const fs::path& dir) { return tiffWithEmptyTag(dir, 34675); }, 0},
    {"TiffWithEmptyXmpTag", [](const fs::path& dir) { return tiffWithEmptyTag(dir, 700); }, 0},
    {"TiffWithEmptyIptcTag", [](const fs::path& dir) { return tiffWithEmptyTag(dir, 33723); }, 0},
    {"TiffWithEmptyPhotoshopTag", [](const fs::path& dir) { return tiffWithEmptyTag(dir, 34377); }, 0},
    {"JpegOfJfifVersionTwo",
     [](const fs::path& dir) {
         std::vector<std::string> names = writeShiftedViews(dir, 3);
         std::string jpeg = encoded(cv::imread((dir / names[0]).string()), ".jpg");
         constexpr std::size_t kVersion = 11;  // after the start marker, APP0 marker, length, "JFIF\0"
         if (jpeg.compare(6, 5, std::string("JFIF\0", 5)) != 0) throw std::runtime_error("no JFIF header");
         jpeg[kVersion] = 2;
         jpeg[kVersion + 1] = 1;
         names[0] = "jfif2.jpg";
         writeBytes(dir / names[0], jpeg);
         return Stack{names, cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR)};
     },
     0},
    {"SixteenBitPng", [](const fs::path& dir) { return sixteenBit(dir, ".png"); }, 1},
    {"FloatingPointPfm", [](const fs::path& dir) { return floatingPoint(dir, ".pfm"); }, 1},
    // The image writer stores float TIFF as LogLuv, whose colours are exact to a percent or two.
    {"FloatingPointTiffLogLuv", [](const fs::path& dir) { return floatingPoint(dir, ".tif"); }, 6},
    {"FloatingPointTiffIeee", [](const fs::path& dir) { return floatingPointTiff(dir, {}); }, 1},
    {"FloatingPointTiffIeeeGrey",
     [](const fs::path& dir) { return floatingPointTiff(dir, {32, false, 0, false, true}); }, 1},
    // 16-bit (half) and 64-bit samples, which the image reader refuses (as it does 32-bit grey),
    // in the TIFF library's
    // layouts: strips or tiles, planes interleaved or apart, the floating-point predictor, grey.
    {"FloatingPointTiffHalf", [](const fs::path& dir) { return floatingPointTiff(dir, {16}); }, 1},
    {"FloatingPointTiffHalfTiledPlanesApartPredicted",
     [](const fs::path& dir) { return floatingPointTiff(dir, {16, true, 64, true}); }, 1},
    {"FloatingPointTiffHalfGrey",
     [](const fs::path& dir) { return floatingPointTiff(dir, {16, false, 0, false, true}); }, 1},
    {"FloatingPointTiffDouble", [](const fs::path& dir) { return floatingPointTiff(dir, {64}); }, 1},
    {"FloatingPointTiffDoubleTiledPredicted",
     [](const fs::path& dir) { return floatingPointTiff(dir, {64, false, 48, true}); }, 1},
    {"FloatingPointTiffDoublePlanesApart",
     [](const fs::path& dir) { return floatingPointTiff(dir, {64, true}); }, 1},
    {"SixteenBitTiff", [](const fs::path& dir) { return sixteenBit(dir, ".tif"); }, 1},
    {"GreyScale",
     [](const fs::path& dir) {
         std::vector<std::string> names = writeShiftedViews(dir, 3);
         cv::Mat grey, expected;
         cv::cvtColor(viewZero(dir), grey, cv::COLOR_BGR2GRAY);
         cv::imwrite((dir / "grey.png").string(), grey);
         cv::cvtColor(grey, expected, cv::COLOR_GRAY2BGR);
         names[0] = "grey.png";
         return Stack{names, expected};
     },
     0},
    {"AlphaChannel",
     [](const fs::path& dir) {
         std::vector<std::string> names = writeShiftedViews(dir, 3);
         const cv::Mat colour = viewZero(dir);
         cv::Mat alpha(colour.size(), CV_8U), bgra;
         cv::randu(alpha, 0, 256);  // the alpha channel is dropped, not blended in
         std::vector<cv::Mat> channels;
         cv::split(colour, channels);
         channels.push_back(alpha);
         cv::merge(channels, bgra);
         cv::imwrite((dir / "alpha.png").string(), bgra);
         names[0] = "alpha.png";
         return Stack{names, colour};
     },
     0},
    {"ExifOrientationRotatesEveryFrame",
     [](const fs::path& dir) {
         // Orientation 6: the stored image is shown turned a quarter clockwise.
         std::vector<std::string> names = writeShiftedViews(dir, 3);
         cv::Mat first;
         for (std::string& name : names) {
             const cv::Mat view = cv::imread((dir / name).string());
             const std::string jpeg = encoded(view, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 95});
             fs::remove(dir / name);
             name.replace(name.size() - 4, 4, ".jpg");
             writeBytes(dir / name, withOrientation(jpeg, 6));
             if (first.empty()) cv::rotate(cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR),
                                           first, cv::ROTATE_90_CLOCKWISE);
         }
         return Stack{names, first};
     },
     0},
    {"FramesOfDifferentSizes",
     [](const fs::path& dir) {
         // One scene, cropped at its top left corner to three sizes.
         const cv::Mat scene = texturedImage({400, 300}, 7);
         const std::array<cv::Size, 3> sizes{kFrameSize, cv::Size(400, 300), cv::Size(200, 150)};
         std::vector<std::string> names;
         for (std::size_t k = 0; k < sizes.size(); ++k) {
             names.push_back("size" + std::to_string(k) + ".png");
             cv::imwrite((dir / names.back()).string(), scene(cv::Rect({0, 0}, sizes[k])));
         }
         return Stack{names, scene(cv::Rect({0, 0}, kFrameSize)).clone()};
     },
     0},
    {"NamesWithSpacesAndNonAsciiBytes",
     [](const fs::path& dir) {
         const std::vector<std::string> odd{"frame one.png", "fr\xc3\xa4me two.png", "\xff\xfe three .png"};
         const std::vector<std::string> plain = writeShiftedViews(dir, 3);
         for (std::size_t k = 0; k < plain.size(); ++k) fs::rename(dir / plain[k], dir / odd[k]);
         return Stack{odd, cv::imread((dir / odd[0]).string(), cv::IMREAD_COLOR)};
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Files, AcceptedInput, testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- truncated or damaged JPEG files: decoded in part, the decoder only complaining ----

struct JpegCase {
    const char* what;
    int index;                                        // of the frame replaced by the JPEG file
    std::vector<int> parameters;                      // encoder settings
    std::function<std::string(const std::string&)> alter;  // of the encoded file
    std::string warning;  // how the warning about frame.jpg goes on; empty: no warning
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.what; }

class JpegEnding : public testing::TestWithParam<JpegCase> {};

// A truncated or damaged frame is aligned as decoded, but named in a warning, and the run ends
// with 1; a complete file, whatever follows its end marker, gives no warning.
TEST_P(JpegEnding, IsWarnedAboutOnlyWhenTruncatedOrDamaged) {
    const JpegCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    const std::string jpeg = encoded(cv::imread((dir / names[c.index]).string()), ".jpg", c.parameters);
    names[c.index] = "frame.jpg";
    writeBytes(dir / names[c.index], c.alter(jpeg));

    const ToolRun run = runTool(names, dir.path());
    EXPECT_EQ(run.out, "");
    for (const std::string& line : linesOf(run.err)) EXPECT_TRUE(isDocumentedLine(line)) << line;
    const auto messages = messageLines(run.err);
    if (!c.warning.empty()) {
        EXPECT_EQ(run.status, 1);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].rfind("stackalign: warning: 'frame.jpg' " + c.warning, 0), 0u) << messages[0];
        EXPECT_NE(messages[0].find("; it is aligned as far as it could be decoded"), std::string::npos) << messages[0];
    } else {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages, std::vector<std::string>{});
    }
    for (const char* output : {"a0000.tif", "a0001.tif", "a0002.tif"})
        EXPECT_EQ(cv::imread((dir / output).string()).size(), kFrameSize) << output;
}

const std::string kTrailer = std::string(1000, '\0') + "\xFF\xD8\xFF\xE0 trailer \xFF";

std::string cutTo(const std::string& jpeg, double fraction) {
    return jpeg.substr(0, static_cast<std::size_t>(jpeg.size() * fraction));
}

// The bytes with count bytes from the middle on replaced by what make gives for each offset.
std::string withMiddleReplaced(const std::string& bytes, std::size_t count, char (*make)(std::size_t)) {
    std::string changed = bytes;
    for (std::size_t i = 0; i < count; ++i) changed[bytes.size() / 2 + i] = make(i);
    return changed;
}

char pseudoRandomByte(std::size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

const std::string kTruncated = "is truncated; ";
const std::string kDamaged = "is damaged (Corrupt JPEG data: ";

const JpegCase kJpegEndings[] = {
    {"CutInTheScan", 1, {}, [](const std::string& j) { return cutTo(j, 0.6); }, kTruncated},
    {"FirstFrameCutInTheScan", 0, {}, [](const std::string& j) { return cutTo(j, 0.5); }, kTruncated},
    {"CutBeforeTheEndMarker", 1, {}, [](const std::string& j) { return j.substr(0, j.size() - 2); }, kTruncated},
    {"ProgressiveCutAfterTheFirstScans", 1, {cv::IMWRITE_JPEG_PROGRESSIVE, 1},
     [](const std::string& j) { return cutTo(j, 0.8); }, kTruncated},
    {"CutInTheScanWithAnEndMarkerAppended", 1, {},
     [](const std::string& j) { return cutTo(j, 0.6) + "\xFF\xD9"; }, kDamaged},
    {"StrayRestartMarkerInTheScan", 2, {},
     [](const std::string& j) { return j.substr(0, j.size() / 2) + "\xFF\xD3" + j.substr(j.size() / 2); }, kDamaged},
    {"RandomBytesInTheScan", 1, {}, [](const std::string& j) { return withMiddleReplaced(j, 200, pseudoRandomByte); },
     kDamaged},
    {"Complete", 1, {}, [](const std::string& j) { return j; }, ""},
    {"ProgressiveComplete", 1, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}, [](const std::string& j) { return j; }, ""},
    {"CompleteWithTrailer", 1, {}, [](const std::string& j) { return j + kTrailer; }, ""},
    {"CompleteWithRestartMarkers", 1, {cv::IMWRITE_JPEG_RST_INTERVAL, 4}, [](const std::string& j) { return j; },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Files, JpegEnding, testing::ValuesIn(kJpegEndings),
                         [](const auto& info) { return std::string(info.param.what); });

// The TIFF decoder, too, goes on after garbled data; what it reports names the frame.
TEST(DamagedTiff, IsWarnedAboutAndEndsWithStatusOne) {
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 3);
    const std::string tiff = encoded(cv::imread((dir / names[1]).string()), ".tif");  // LZW-compressed
    names[1] = "frame.tif";
    writeBytes(dir / names[1], withMiddleReplaced(tiff, 200, pseudoRandomByte));

    const ToolRun run = runTool(names, dir.path());
    EXPECT_EQ(run.status, 1);
    const auto messages = messageLines(run.err);
    ASSERT_EQ(messages.size(), 1u) << run.err;
    EXPECT_EQ(messages[0].rfind("stackalign: warning: 'frame.tif' is damaged (", 0), 0u) << messages[0];
    for (const char* output : {"a0000.tif", "a0001.tif", "a0002.tif"})
        EXPECT_EQ(cv::imread((dir / output).string()).size(), kFrameSize) << output;
}

// ---- frames a pixel or two across: nothing to detect, so the frame is taken as unmoved ----

struct SliverCase {
    const char* what;
    cv::Size stack;   // size of the other frames
    cv::Size sliver;  // size of frame 1
};

void PrintTo(const SliverCase& c, std::ostream* os) { *os << c.what; }

class SliverFrame : public testing::TestWithParam<SliverCase> {};

TEST_P(SliverFrame, IsTakenAsUnmovedWithAWarningAndTheRunCompletes) {
    const SliverCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 3, c.stack);
    names[1] = "sliver.png";
    cv::imwrite((dir / names[1]).string(), texturedImage(c.sliver, 9));

    const ToolRun run = runTool(names, dir.path());
    EXPECT_EQ(run.status, 1) << "a frame left unaligned makes the result incomplete: " << run.err;
    const auto messages = messageLines(run.err);
    ASSERT_FALSE(messages.empty());
    for (const std::string& message : messages) {
        EXPECT_EQ(message.rfind("stackalign: warning: no scale and shift found between ", 0), 0u) << message;
        EXPECT_NE(message.find("'sliver.png'"), std::string::npos) << message;
    }
    for (const char* output : {"a0000.tif", "a0001.tif", "a0002.tif"})
        EXPECT_EQ(cv::imread((dir / output).string()).size(), c.stack) << output;
}

INSTANTIATE_TEST_SUITE_P(Frames, SliverFrame,
                         testing::Values(SliverCase{"OnePixelWide", kFrameSize, {1, 240}},
                                         SliverCase{"OnePixelHigh", kFrameSize, {320, 1}},
                                         SliverCase{"TwoPixelsWideBesideTallFrames", {600, 2400}, {2, 2400}}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- blank frames: nothing to match, so the frame is taken as unmoved ----

struct BlankCase {
    const char* what;
    std::vector<int> blank;  // indexes of blank frames among four
};

void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.what; }

class BlankFrames : public testing::TestWithParam<BlankCase> {};

TEST_P(BlankFrames, AreTakenAsUnmovedWithAWarningAndWritten) {
    const BlankCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> names = writeShiftedViews(dir.path(), 4);
    const cv::Mat blank(kFrameSize, CV_8UC3, cv::Scalar(128, 128, 128));
    for (int k : c.blank) {
        names[k] = "blank" + std::to_string(k) + ".png";
        cv::imwrite((dir / names[k]).string(), blank);
    }

    const ToolRun run = runTool(names, dir.path());
    EXPECT_EQ(run.status, 1) << "a frame left unaligned makes the result incomplete: " << run.err;
    EXPECT_EQ(run.out, "");
    const auto lines = linesOf(run.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Done"), kCompleteRunDoneLines);
    const auto messages = messageLines(run.err);
    EXPECT_FALSE(messages.empty());
    // Each about a blank frame, or (a blank first frame) about the frames aligned only to each
    // other.
    for (const std::string& message : messages) {
        const bool noFit = message.rfind("stackalign: warning: no scale and shift found between ", 0) == 0;
        const bool onlyToEachOther = message.find(" aligned only to ") != std::string::npos &&
                                     message.find(", which could not be aligned itself") != std::string::npos;
        EXPECT_TRUE(noFit || onlyToEachOther) << message;
        if (noFit) {
            EXPECT_NE(message.find("'blank"), std::string::npos) << message;
        }
    }
    for (int k = 0; k < 4; ++k) {
        const cv::Mat out = cv::imread((dir / ("a000" + std::to_string(k) + ".tif")).string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(out.size(), kFrameSize) << k;
        if (std::find(c.blank.begin(), c.blank.end(), k) != c.blank.end() && !out.empty()) {
            EXPECT_EQ(cv::norm(out, blank, cv::NORM_INF), 0) << "a blank frame stays blank: " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stacks, BlankFrames,
                         testing::Values(BlankCase{"First", {0}}, BlankCase{"Middle", {2}}, BlankCase{"Last", {3}},
                                         BlankCase{"All", {0, 1, 2, 3}}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- more than a hundred frames: the output names grow a digit ----

TEST(LongStack, OutputsFromIndexOneHundredKeepTheLeadAndGrowLonger) {
    constexpr int kFrames = 102;
    TempDir dir;
    const std::vector<std::string> names = writeShiftedViews(dir.path(), kFrames, {64, 48}, ".png", "f");
    const ToolRun run = runTool(names, dir.path());
    // Frames this small hold no key point: every pair is left unaligned, an incomplete result
    // whose outputs are all written.
    EXPECT_EQ(run.status, 1) << run.err;
    for (const std::string& line : linesOf(run.err)) EXPECT_TRUE(isDocumentedLine(line)) << line;

    std::vector<std::string> expected = names;
    for (int k = 0; k < kFrames; ++k)
        expected.push_back((k < 10 ? "a000" : "a00") + std::to_string(k) + ".tif");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fileNames(dir.path()), expected);
    EXPECT_EQ(cv::imread((dir / "a00101.tif").string()).size(), cv::Size(64, 48));
}

}  // namespace
}  // namespace stackalign
