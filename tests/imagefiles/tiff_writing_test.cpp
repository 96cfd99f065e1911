// SPDX-License-Identifier: Apache-2.0
// The TIFF writer makes, byte for byte, the file OpenCV's writer makes with its defaults: over
// sizes whose strips hold one row or several, one to four channels, 8 or 16 bits, and content
// that keeps the LZW table short, fills it, or makes it start again when the compression gets
// worse.
#include "tiff_writing.h"
#include "focus_stack_generator.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace stackalign {
namespace {

using testsupport::readBytes;
using testsupport::TempDir;

std::string libraryTiff(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".tif", image, bytes)) throw std::runtime_error("the library's writer failed");
    return std::string(bytes.begin(), bytes.end());
}

std::string ourTiff(const cv::Mat& image, std::string& error) {
    TempDir dir;
    const std::string path = (dir / "out.tif").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + path);
    error = writeTiff(fd, "out.tif", image);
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
