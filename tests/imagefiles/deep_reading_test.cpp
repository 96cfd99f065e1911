// SPDX-License-Identifier: Apache-2.0
// Inputs read at their own depth for runs at 16 bits: 8- and 16-bit files as stored, floating
// point spread over 16 bits; read again for the warp at that depth; and counted in the memory
// budget at their size.
#include "image_decoding.h"
#include "image_reading.h"
#include "stack_files.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

cv::Mat samples(int type, unsigned seed) {
    cv::Mat m(48, 64, type);
    // The upper bound is exclusive, so 65536 and 256 let the samples reach 65535 and 255.
    // CV_MAT_DEPTH strips the channel count, without which CV_16UC3 would not equal CV_16U. A
    // fixed seed gives the same samples on every run.
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return m;
}

cv::Mat greyToColour(const cv::Mat& grey) {
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    return colour;
}

TEST(DeepReading, EachFileAtItsOwnDepth) {
    const cv::Mat deep = samples(CV_16UC3, 1), eight = samples(CV_8UC3, 2), grey = samples(CV_16UC1, 3);
    cv::Mat alpha, floating;
    // The colour samples stay as they are, so a reader that drops the alpha channel must give back
    // `deep` itself.
    cv::cvtColor(deep, alpha, cv::COLOR_BGR2BGRA);
    deep.convertTo(floating, CV_32F, 1.0 / 65535.0);
    const struct {
        const char* name;
        cv::Mat file;
        int type;
        cv::Mat expected;  // empty: 0 to 1 of the decoded floating-point samples over 0 to 65535
    } cases[] = {
        {"deep.tif", deep, CV_16UC3, deep},
        {"deep.png", deep, CV_16UC3, deep},
        {"grey.png", grey, CV_16UC3, greyToColour(grey)},
        {"alpha.tif", alpha, CV_16UC3, deep},
        {"eight.png", eight, CV_8UC3, eight},
        {"floating.tif", floating, CV_16UC3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir / c.name).string();
        ASSERT_TRUE(cv::imwrite(path, c.file));
        cv::Mat expected = c.expected;
        // Scaled from the samples as decoded, with rounding and saturation: 0.25 becomes 16383.75,
        // stored as 16384.
        if (expected.empty())
            cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH).convertTo(expected, CV_16U, 65535.0);
        const InputImage input = readInputImage(path, SampleDepth::Sixteen);
        // Must stop the test on a mismatch, since cv::norm throws on two images of different
        // types.
        ASSERT_EQ(input.image.type(), c.type);
        EXPECT_EQ(cv::norm(input.image, expected, cv::NORM_INF), 0.0);
        // At 8 bits, as ever.
        const InputImage plain = readInputImage(path);
        ASSERT_EQ(plain.image.type(), CV_8UC3);
        if (c.type == CV_16UC3 && std::string(c.name) != "floating.tif") {
            EXPECT_EQ(cv::norm(plain.image, cv::imread(path, cv::IMREAD_COLOR), cv::NORM_INF), 0.0);
            // One level of difference is allowed because the two reductions may round differently:
            // keeping just the high byte of 255 gives 0, while 255 / 257 rounds to 1.
            EXPECT_LE(cv::norm(eightBitSamples(input.image), plain.image, cv::NORM_INF), 1.0);
        }
    }
}

TEST(DeepReading, EightBitSamplesOfWidenedOnesComeBackExactly) {
    const cv::Mat eight = samples(CV_8UC3, 4);
    cv::Mat widened;
    // 257 is 65535 / 255, so each 8-bit level widens to a whole number that fits: 128 becomes
    // 32896 and 255 becomes 65535.
    eight.convertTo(widened, CV_16U, 257.0);
    EXPECT_EQ(cv::norm(eightBitSamples(widened), eight, cv::NORM_INF), 0.0);
    cv::Mat ramp(1, 65536, CV_16U);
    for (int v = 0; v < 65536; ++v) ramp.at<ushort>(0, v) = static_cast<ushort>(v);
    const cv::Mat rounded = eightBitSamples(ramp);
    // No value lies halfway between two levels, 257 being odd: 128 / 257 rounds to 0 and 129 / 257
    // to 1.
    for (int v = 0; v < 65536; ++v) ASSERT_EQ(rounded.at<uchar>(0, v), std::lround(v / 257.0)) << v;
}

TEST(DeepReading, ReadAgainAtTheDepthFirstRead) {
    TempDir dir;
    const std::string path = (dir / "deep.png").string();
    ASSERT_TRUE(cv::imwrite(path, samples(CV_16UC3, 5)));
    const InputImage first = readInputImage(path, SampleDepth::Sixteen);
    // No depth is passed here; it has to come from `first`.
    const cv::Mat again = readInputImageAgain(path, first);
    ASSERT_EQ(again.type(), CV_16UC3);
    EXPECT_EQ(cv::norm(again, first.image, cv::NORM_INF), 0.0);
}

// A budget of two 8-bit frames holds one 16-bit frame: the second and third are read again.
TEST(DeepReading, BudgetCountsSixteenBitFramesAtTheirSize) {
    TempDir dir;
    const cv::Mat deep = samples(CV_16UC3, 6);
    for (const SampleDepth depth : {SampleDepth::Eight, SampleDepth::Sixteen}) {
        StackFiles files;
        resizeStackFiles(files, 3);
        MemoryBudget budget;
        // total() counts pixels, hence the factor of 3 channels: 64 x 48 x 3 is 9216 bytes, and
        // the limit 18432. A 16-bit frame takes exactly that, so a frame that just fills the
        // budget must still be kept.
        budget.limit = 2 * deep.total() * 3;
        std::vector<bool> kept;
        for (int k = 0; k < 3; ++k) {
            const std::string path = (dir / ("frame" + std::to_string(k) + ".png")).string();
            ASSERT_TRUE(cv::imwrite(path, deep));
            kept.push_back(keepStackImage(files, k, path, readInputImage(path, depth), false, budget));
            // Kept or not, the frame must come back at its depth. Taking it must not return its
            // bytes to the budget, or the third 8-bit frame would be kept too.
            EXPECT_EQ(takeFullImage(files, path, k).type(), depth == SampleDepth::Sixteen ? CV_16UC3 : CV_8UC3);
        }
        // The outer parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        EXPECT_EQ(kept, (depth == SampleDepth::Sixteen ? std::vector<bool>{true, false, false}
                                                       : std::vector<bool>{true, true, false}));
    }
}

}  // namespace
}  // namespace stackalign
