// SPDX-License-Identifier: Apache-2.0
// The TIFF writer makes, byte for byte, the file OpenCV's writer makes with its defaults: over
// sizes whose strips hold one row or several, one to four channels, 8 or 16 bits, and content
// that keeps the LZW table short, fills it, or makes it start again when the compression gets
// worse. With an alpha channel, the library's file of the image with that alpha, the alpha
// marked as such.
#include "tiff_writing.h"
#include "focus_stack_generator.h"
#include "tiff_samples.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace stackalign {
namespace {

using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::writeBytes;

std::string libraryTiff(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".tif", image, bytes)) throw std::runtime_error("the library's writer failed");
    return std::string(bytes.begin(), bytes.end());
}

// The file that writeTiff (or, given opaque columns, writeTiffWithAlpha) makes.
std::string ourTiff(const cv::Mat& image, std::string& error, const OpaqueColumns* opaque = nullptr) {
    TempDir dir;
    const std::string path = (dir / "out.tif").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + path);
    error = opaque ? writeTiffWithAlpha(fd, "out.tif", image, *opaque) : writeTiff(fd, "out.tif", image);
    ::close(fd);
    return readBytes(path);
}

cv::Mat noise(cv::Size size, int type, unsigned seed) {
    cv::Mat m(size, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return m;
}

// Flat on the left, noise on the right: long strings first, then the table fills with codes
// that stop paying and is started again.
cv::Mat flatThenNoise(cv::Size size, int type) {
    cv::Mat m(size, type, cv::Scalar::all(90));
    noise({size.width / 2, size.height}, type, 7).copyTo(m(cv::Rect(size.width / 2, 0, size.width / 2, size.height)));
    return m;
}

// Flat over the first 10000 bytes of each row, then values of 0 or 1: at the second check of the
// compression ratio, it has fallen while the table is still far from full, and the table is
// started again.
cv::Mat flatThenTwoValues(cv::Size size, int type) {
    cv::Mat m(size, type, cv::Scalar::all(90));
    const int flatWidth = 10200 / CV_MAT_CN(type);
    cv::Mat rest = m(cv::Rect(flatWidth, 0, size.width - flatWidth, size.height));
    cv::RNG(5).fill(rest, cv::RNG::UNIFORM, 0, 2);
    return m;
}

cv::Mat scene(cv::Size size, int type) {
    synth::FocusStackSettings settings;
    settings.width = size.width;
    settings.height = size.height;
    settings.frames = 1;
    settings.sixteenBit = CV_MAT_DEPTH(type) == CV_16U;
    settings.gradient = settings.sixteenBit ? 40.0 : 0.0;
    cv::Mat frame = synth::renderFocusFrame(settings, 0), out;
    if (CV_MAT_CN(type) == 1) cv::cvtColor(frame, out, cv::COLOR_BGR2GRAY);
    else if (CV_MAT_CN(type) == 4) cv::cvtColor(frame, out, cv::COLOR_BGR2BGRA);
    else out = frame;
    return out;
}

struct Case {
    const char* what;
    cv::Size size;
    int type;
    std::function<cv::Mat(cv::Size, int)> make;
};

TEST(TiffWriting, MakesTheLibrarysFileByteForByte) {
    const auto flat = [](cv::Size s, int t) { return cv::Mat(s, t, cv::Scalar::all(200)); };
    const auto random = [](cv::Size s, int t) { return noise(s, t, 3); };
    const std::vector<Case> cases{
        {"one pixel", {1, 1}, CV_8UC3, random},
        {"one column", {1, 40}, CV_8UC3, random},
        {"several rows per strip", {100, 37}, CV_8UC3, random},
        {"grey, several rows per strip", {301, 50}, CV_8UC1, scene},
        {"one row per strip, just", {2731, 5}, CV_8UC3, random},
        {"two rows per strip, just", {1365, 6}, CV_8UC3, random},
        {"noise fills the table several times a row", {6000, 3}, CV_8UC3, random},
        {"flat rows make long strings", {9000, 2}, CV_8UC3, flat},
        {"flat then noise", {6000, 4}, CV_8UC3, flatThenNoise},
        {"compression gets worse", {8000, 2}, CV_8UC3, flatThenTwoValues},
        {"four channels", {700, 20}, CV_8UC4, random},
        {"a generated scene", {1600, 60}, CV_8UC3, scene},
        {"a generated scene, grey", {4000, 30}, CV_8UC1, scene},
        {"16 bits, several rows per strip", {100, 37}, CV_16UC3, random},
        {"16 bits, one row per strip, just", {1366, 5}, CV_16UC3, random},
        {"16 bits, two rows per strip, just", {682, 6}, CV_16UC3, random},
        {"16 bits, flat then noise", {3000, 4}, CV_16UC3, flatThenNoise},
        {"16 bits, four channels", {700, 20}, CV_16UC4, random},
        {"16 bits, a generated scene", {1600, 60}, CV_16UC3, scene},
        {"16 bits, a generated scene, grey", {4000, 30}, CV_16UC1, scene},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat image = c.make(c.size, c.type);
        ASSERT_TRUE(writesAsTiff(image));
        std::string error;
        const std::string ours = ourTiff(image, error);
        EXPECT_EQ(error, "");
        const std::string library = libraryTiff(image);
        ASSERT_EQ(ours.size(), library.size());
        EXPECT_TRUE(ours == library);
    }
}

// The BGR image with an alpha channel at the largest value over opaque[y] in row y, 0 elsewhere.
cv::Mat withAlpha(const cv::Mat& image, const OpaqueColumns& opaque) {
    cv::Mat bgra;
    cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA);
    std::vector<cv::Mat> planes;
    cv::split(bgra, planes);
    planes[3].setTo(0);
    const double opaqueValue = image.depth() == CV_16U ? 65535 : 255;
    for (int y = 0; y < image.rows; ++y) {
        const int start = std::clamp(opaque[y].start, 0, image.cols), end = std::clamp(opaque[y].end, 0, image.cols);
        if (start < end) planes[3].row(y).colRange(start, end).setTo(opaqueValue);
    }
    cv::merge(planes, bgra);
    return bgra;
}

// What a TIFF file's directory says of its layout, what its strips hold, compressed, and its
// samples as stored.
struct TiffContents {
    std::vector<std::uint32_t> sizes;  // width, height, rows per strip
    std::vector<std::uint16_t> tags;   // bits, compression, photometric, samples, planar, predictor, format
    std::vector<std::string> strips;
    testsupport::StoredTiff stored;
};

TiffContents contentsOf(const std::string& bytes) {
    TempDir dir;
    writeBytes(dir / "file.tif", bytes);
    // libtiff warns that the library's file leaves the fourth sample's meaning unsaid.
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen((dir / "file.tif").c_str(), "r");
    TIFFSetWarningHandler(warnings);
    if (!tiff) throw std::runtime_error("libtiff cannot open the file");
    TiffContents contents;
    for (const ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) {
        std::uint32_t value = 0;
        TIFFGetField(tiff, tag, &value);
        contents.sizes.push_back(value);
    }
    for (const ttag_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_COMPRESSION, TIFFTAG_PHOTOMETRIC, TIFFTAG_SAMPLESPERPIXEL,
                             TIFFTAG_PLANARCONFIG, TIFFTAG_PREDICTOR, TIFFTAG_SAMPLEFORMAT}) {
        std::uint16_t value = 0;
        TIFFGetField(tiff, tag, &value);
        contents.tags.push_back(value);
    }
    for (tstrip_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
        std::string raw(TIFFRawStripSize(tiff, strip), '\0');
        TIFFReadRawStrip(tiff, strip, raw.data(), static_cast<tmsize_t>(raw.size()));
        contents.strips.push_back(raw);
    }
    TIFFClose(tiff);
    contents.stored = testsupport::readStoredTiff(dir / "file.tif");
    return contents;
}

// Each row's opaque columns: some whole, some none, some from an edge, some between, some
// reaching beyond the image on either side (taken up to its edges).
OpaqueColumns variedColumns(cv::Size size) {
    OpaqueColumns opaque;
    for (int y = 0; y < size.height; ++y) {
        switch (y % 6) {
        case 0: opaque.emplace_back(0, size.width); break;
        case 1: opaque.emplace_back(0, 0); break;
        case 2: opaque.emplace_back(0, size.width / 3 + y); break;
        case 3: opaque.emplace_back(size.width / 4 + y, size.width - 2); break;
        case 4: opaque.emplace_back(-5, size.width + 7); break;
        default: opaque.emplace_back(size.width - 1, size.width); break;
        }
    }
    return opaque;
}

// The alpha is written into the library's own layout of a BGRA image, strip for strip, and
// marked as unassociated alpha, where the library's file has no ExtraSamples tag.
TEST(TiffWriting, AnAlphaChannelIsTheLibrarysFileOfTheImageWithItMarkedAsAlpha) {
    const auto random = [](cv::Size s, int t) { return noise(s, t, 11); };
    const std::vector<Case> cases{
        {"one pixel", {1, 1}, CV_8UC3, random},
        {"several rows per strip", {100, 37}, CV_8UC3, random},
        {"one row per strip", {2049, 7}, CV_8UC3, random},
        {"a generated scene", {1600, 60}, CV_8UC3, scene},
        {"16 bits, several rows per strip", {100, 37}, CV_16UC3, random},
        {"16 bits, a generated scene", {1600, 60}, CV_16UC3, scene},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat image = c.make(c.size, c.type);
        const OpaqueColumns opaque = variedColumns(c.size);
        std::string error;
        const std::string ours = ourTiff(image, error, &opaque);
        ASSERT_EQ(error, "");
        const cv::Mat bgra = withAlpha(image, opaque);
        const TiffContents mine = contentsOf(ours), library = contentsOf(libraryTiff(bgra));
        ASSERT_EQ(mine.stored.samples.type(), bgra.type());
        EXPECT_EQ(cv::norm(mine.stored.samples, bgra, cv::NORM_INF), 0.0);
        EXPECT_EQ(mine.sizes, library.sizes);
        EXPECT_EQ(mine.tags, library.tags);
        EXPECT_TRUE(mine.strips == library.strips);
        EXPECT_EQ(mine.stored.extraSamples, std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA});
        EXPECT_EQ(library.stored.extraSamples, std::vector<std::uint16_t>{});
    }
}

TEST(TiffWriting, AnAlphaChannelIsMadeOnlyForColourImagesWithARangeForEachRow) {
    TempDir dir;
    const int fd = ::open((dir / "out.tif").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const OpaqueColumns four(4, cv::Range(0, 4));
    EXPECT_EQ(writeTiffWithAlpha(fd, "out.tif", cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), four), "the image writer failed");
    EXPECT_EQ(writeTiffWithAlpha(fd, "out.tif", cv::Mat(4, 4, CV_8UC4, cv::Scalar(1)), four), "the image writer failed");
    EXPECT_EQ(writeTiffWithAlpha(fd, "out.tif", cv::Mat(5, 4, CV_8UC3, cv::Scalar(1)), four), "the image writer failed");
    ::close(fd);
}

TEST(TiffWriting, ReadsBackAsWritten) {
    for (const int type : {CV_8UC3, CV_16UC3}) {
        const cv::Mat image = scene({640, 480}, type);
        std::string error;
        const std::string bytes = ourTiff(image, error);
        const cv::Mat back =
            cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), type);
        EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    }
}

TEST(TiffWriting, TakesOnlyEightOrSixteenBitImagesOfOneThreeOrFourChannels) {
    EXPECT_TRUE(writesAsTiff(cv::Mat(4, 4, CV_8UC1)));
    EXPECT_TRUE(writesAsTiff(cv::Mat(4, 4, CV_16UC3)));
    EXPECT_TRUE(writesAsTiff(cv::Mat(4, 4, CV_16UC4)));
    EXPECT_FALSE(writesAsTiff(cv::Mat(4, 4, CV_8UC2)));
    EXPECT_FALSE(writesAsTiff(cv::Mat(4, 4, CV_16SC3)));
    EXPECT_FALSE(writesAsTiff(cv::Mat(4, 4, CV_32FC3)));
    EXPECT_FALSE(writesAsTiff(cv::Mat()));
}

TEST(TiffWriting, SaysWhyAFileCannotBeWritten) {
    TempDir dir;
    const std::string path = (dir / "out.tif").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(readOnly, 0);
    // The system's reason, not only that something failed.
    EXPECT_EQ(writeTiff(readOnly, "out.tif", noise({64, 64}, CV_8UC3, 1)), std::strerror(EBADF));
    ::close(readOnly);
}

}  // namespace
}  // namespace stackalign
