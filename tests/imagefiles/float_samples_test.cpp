// SPDX-License-Identifier: Apache-2.0
// Floating-point samples read as intensities: 0 to 1 spread over the levels of the run's depth,
// above 1 (+Inf and samples whose levels would overflow an integer too) white, below 0 and NaN
// black; in TIFF files of 16-, 32- and 64-bit samples, grey or colour, with or without alpha,
// and in Portable Float Maps.
#include "image_reading.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>

#include <limits>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct SampleCase {
    float sample;
    int eightBit;    // the level read at 8 bits
    int sixteenBit;  // and at 16
};

// One row of samples, each pixel one case: grey level, or the same in every colour.
const std::vector<SampleCase> kSamples{
    {0.0f, 0, 0},          {0.25f, 64, 16384},   {1.0f, 255, 65535},   {1.5f, 255, 65535},
    {40000.0f, 255, 65535}, {1e7f, 255, 65535},  {3e38f, 255, 65535},  {kInf, 255, 65535},
    {kNaN, 0, 0},          {-kInf, 0, 0},        {-0.5f, 0, 0},        {-1e7f, 0, 0},
};

struct LayoutCase {
    const char* what;
    int bits;      // 16, 32 or 64; 0 for a Portable Float Map
    int channels;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }

// The case's samples as a file of the layout; alpha is 0.5 everywhere, and dropped.
fs::path writeSamples(const fs::path& dir, const LayoutCase& layout) {
    cv::Mat row(1, static_cast<int>(kSamples.size()), CV_32FC(layout.channels));
    for (int x = 0; x < row.cols; ++x)
        for (int c = 0; c < layout.channels; ++c)
            row.ptr<float>(0)[x * layout.channels + c] = (c == 1 && layout.channels == 2) || c == 3 ? 0.5f : kSamples[x].sample;
    if (layout.bits == 0) {
        const fs::path path = dir / "samples.pfm";
        if (!cv::imwrite(path.string(), row)) throw std::runtime_error("cannot write " + path.string());
        return path;
    }
    cv::Mat stored;
    row.convertTo(stored, layout.bits == 16 ? CV_16F : layout.bits == 32 ? CV_32F : CV_64F);
    const fs::path path = dir / "samples.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) throw std::runtime_error("cannot write " + path.string());
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(stored.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.channels);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (layout.channels == 2 || layout.channels == 4) {
        const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    TIFFWriteScanline(tiff, stored.data, 0, 0);
    TIFFClose(tiff);
    return path;
}

class FloatSamples : public testing::TestWithParam<LayoutCase> {};

TEST_P(FloatSamples, AreIntensitiesClampedToBlackAndWhite) {
    TempDir dir;
    const fs::path path = writeSamples(dir.path(), GetParam());
    for (const SampleDepth depth : {SampleDepth::Eight, SampleDepth::Sixteen}) {
        const cv::Mat image = readInputImage(path.string(), depth).image;
        ASSERT_EQ(image.size(), cv::Size(static_cast<int>(kSamples.size()), 1)) << "read at all";
        ASSERT_EQ(image.type(), depth == SampleDepth::Eight ? CV_8UC3 : CV_16UC3);
        cv::Mat levels;
        image.convertTo(levels, CV_32S);
        for (std::size_t x = 0; x < kSamples.size(); ++x) {
            const SampleCase& c = kSamples[x];
            const int expected = depth == SampleDepth::Eight ? c.eightBit : c.sixteenBit;
            EXPECT_EQ(levels.at<cv::Vec3i>(0, static_cast<int>(x)), cv::Vec3i::all(expected))
                << "sample " << c.sample << " at " << (depth == SampleDepth::Eight ? 8 : 16) << " bits";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FloatSamples,
    testing::Values(LayoutCase{"TiffHalfGrey", 16, 1}, LayoutCase{"TiffHalfRgb", 16, 3},
                    LayoutCase{"TiffSingleGrey", 32, 1}, LayoutCase{"TiffSingleGreyWithAlpha", 32, 2},
                    LayoutCase{"TiffSingleRgb", 32, 3}, LayoutCase{"TiffSingleRgbWithAlpha", 32, 4},
                    LayoutCase{"TiffDoubleGrey", 64, 1}, LayoutCase{"TiffDoubleRgbWithAlpha", 64, 4},
                    LayoutCase{"PortableFloatMap", 0, 3}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
