// SPDX-License-Identifier: Apache-2.0
// Runs at 16 bits (STACKALIGN_DEPTH=16): frame 0 written as read, the other frames warped at
// their own depth within the interpolation's error of their input moved by its true transform,
// 8-bit frames widened by exactly 257, colour profiles carried, the bounded-memory path writing
// the same files; and the setting's malformed values refused before anything is read.
#include "chaining.h"
#include "colour_profiles.h"
#include "focus_stack_generator.h"
#include "synth_motion.h"
#include "image_decoding.h"
#include "in_process_run.h"
#include "output_name.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::AlignedRun;
using testsupport::alignIn;
using testsupport::fileNamesOf;
using testsupport::readBytes;
using testsupport::TempDir;

constexpr int kEightToSixteen = 257;

// A stack of smooth gradient under fine texture, at 16 bits: the gradient alone spans 60 grey
// levels, some 15000 levels of 16 bits, across the frame.
synth::FocusStackSettings deepStack(int frames = 4) {
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = frames;
    settings.magnificationPerFrame = 0.004;
    settings.shiftJitter = 2.0;
    settings.sixteenBit = true;
    settings.gradient = 60.0;
    settings.seed = 35;
    return settings;
}

RunOptions atSixteenBits() {
    RunOptions options;
    options.depth = SampleDepth::Sixteen;
    options.samplingSeed = 12345;
    return options;
}

cv::Mat widened(const cv::Mat& eightBit) {
    cv::Mat m;
    eightBit.convertTo(m, CV_16U, kEightToSixteen);
    return m;
}

cv::Mat output(const fs::path& dir, int k) {
    return cv::imread((dir / makeOutputName(k)).string(), cv::IMREAD_UNCHANGED);
}

cv::Mat input(const fs::path& dir, const std::string& name) {
    return cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
}

cv::Point2d mapped(const cv::Matx23d& m, cv::Point2d p) {
    return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

cv::Matx23d inverse(const cv::Matx23d& forward) {
    cv::Matx23d back;
    cv::invertAffineTransform(forward, back);
    return back;
}

// Channel c of a 16-bit image at (x, y), interpolated bilinearly in double precision.
double bilinear(const cv::Mat& image, double x, double y, int c) {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    const auto at = [&](int col, int row) { return static_cast<double>(image.at<cv::Vec3w>(row, col)[c]); };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// The largest difference between horizontal (vertical) neighbours of channel c over the cells
// of four pixels that the segment from a to b, widened by margin, touches: how fast the
// interpolated surface can change along it.
cv::Vec2d steepest(const cv::Mat& image, cv::Point2d a, cv::Point2d b, double margin, int c) {
    const int left = static_cast<int>(std::floor(std::min(a.x, b.x) - margin));
    const int right = static_cast<int>(std::floor(std::max(a.x, b.x) + margin));
    const int top = static_cast<int>(std::floor(std::min(a.y, b.y) - margin));
    const int bottom = static_cast<int>(std::floor(std::max(a.y, b.y) + margin));
    const auto at = [&](int col, int row) { return static_cast<double>(image.at<cv::Vec3w>(row, col)[c]); };
    double across = 0.0, down = 0.0;
    for (int row = top; row <= bottom + 1; ++row)
        for (int col = left; col <= right; ++col) across = std::max(across, std::abs(at(col + 1, row) - at(col, row)));
    for (int row = top; row <= bottom; ++row)
        for (int col = left; col <= right + 1; ++col) down = std::max(down, std::abs(at(col, row + 1) - at(col, row)));
    return {across, down};
}

struct WarpCheck {
    long pixelsBeyond = 0;    // output samples outside the interpolation's error
    long eightBitBeyond = 0;  // the same samples brought to 8 bits and widened again
    long samples = 0;
    double largestDifference = 0;
};

// Compares every output sample whose source lies inside the input, 3 pixels from its edges,
// with the input interpolated at the source position of the true transform. The run's warp may
// differ by its rounding to whole levels, and by how far the surface moves between the true
// position and the one it took: the estimated transform's, on a grid of 1/32 pixel.
WarpCheck compareWithTruth(const cv::Mat& in, const cv::Mat& out, const synth::FrameTruth& truth,
                           const cv::Matx23d& estimated) {
    // Positions to the nearest 1/32 pixel, from fixed point of 1/1024.
    constexpr double kRounding = 0.5, kArithmetic = 0.5, kPositionGrid = 1.0 / 64.0 + 1.0 / 1024.0;
    constexpr int kEdge = 3;
    const cv::Matx23d trueBack = inverse(synth::frameToFrameZero(truth)), estimatedBack = inverse(estimated);
    WarpCheck check;
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const cv::Point2d source = mapped(trueBack, {double(x), double(y)});
            if (source.x < kEdge || source.y < kEdge || source.x > in.cols - 1 - kEdge ||
                source.y > in.rows - 1 - kEdge)
                continue;
            const cv::Point2d taken = mapped(estimatedBack, {double(x), double(y)});
            for (int c = 0; c < 3; ++c) {
                const double expected = bilinear(in, source.x, source.y, c);
                const cv::Vec2d slope = steepest(in, source, taken, kPositionGrid, c);
                const double bound = kRounding + kArithmetic +
                                     (std::abs(taken.x - source.x) + kPositionGrid) * slope[0] +
                                     (std::abs(taken.y - source.y) + kPositionGrid) * slope[1];
                const double written = out.at<cv::Vec3w>(y, x)[c];
                const double difference = std::abs(written - expected);
                const double eightBit = std::round(written / kEightToSixteen) * kEightToSixteen;
                check.largestDifference = std::max(check.largestDifference, difference);
                check.pixelsBeyond += difference > bound;
                check.eightBitBeyond += std::abs(eightBit - expected) > bound;
                ++check.samples;
            }
        }
    return check;
}

// Distinct values of channel 1 along the middle row, between columns from and to.
std::size_t levelsAlongTheMiddleRow(const cv::Mat& image, int from, int to) {
    std::set<int> levels;
    for (int x = from; x < to; ++x) levels.insert(image.at<cv::Vec3w>(image.rows / 2, x)[1]);
    return levels.size();
}

double cornerError(const cv::Mat& estimated, const synth::FrameTruth& truth, cv::Size size) {
    return synth::cornerError(truth, estimated, size);
}

TEST(SampleDepth, SixteenBitFramesKeepTheirLevelsThroughTheWarp) {
    TempDir dir;
    const auto settings = deepStack();
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".tif"));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    const AlignedRun run = alignIn(dir.path(), names, atSixteenBits());
    ASSERT_EQ(run.status, 0);
    const cv::Size size(settings.width, settings.height);

    const cv::Mat first = input(dir.path(), names[0]);
    ASSERT_EQ(first.type(), CV_16UC3);
    const cv::Mat firstOutput = output(dir.path(), 0);
    ASSERT_EQ(firstOutput.type(), CV_16UC3);
    EXPECT_EQ(cv::norm(firstOutput, first, cv::NORM_INF), 0.0) << "frame 0 is written as it was read";
    for (std::size_t k = 1; k < names.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const cv::Mat written = output(dir.path(), static_cast<int>(k));
        ASSERT_EQ(written.type(), CV_16UC3);
        ASSERT_EQ(written.size(), size);
        EXPECT_LT(cornerError(run.transforms[k], truths[k], size), 0.05);
        const WarpCheck check =
            compareWithTruth(input(dir.path(), names[k]), written, truths[k], cv::Matx23d(run.transforms[k]));
        ASSERT_GT(check.samples, 3L * size.area() / 2);
        EXPECT_EQ(check.pixelsBeyond, 0) << "largest difference " << check.largestDifference;
        // The check tells 16 bits from 8: brought to 8 bits, over a third of the samples would lie
        // outside it (all but the steepest texture's).
        EXPECT_GT(check.eightBitBeyond, check.samples / 4);
        EXPECT_GT(levelsAlongTheMiddleRow(written, 20, size.width - 20), 256u);
    }
}

// On a scene of very low contrast (3%: its texture spans a few 8-bit levels) the 16-bit run,
// whose estimation reads grey working images made at 16 bits, places the frames closer to their
// truth than a run that reads the same files at 8 bits (as 8-bit working images made from
// frames rounded to 8 bits would: 0.026 px here).
TEST(SampleDepth, LowContrastFramesAreFittedOnTheirOwnLevels) {
    TempDir dir;
    synth::FocusStackSettings settings = deepStack(10);
    settings.width = 1600;
    settings.height = 1000;
    settings.magnificationPerFrame = 0.003;
    settings.shiftJitter = 1.0;
    settings.contrast = 0.03;
    settings.noiseSigma = 0.2;
    settings.gradient = 20.0;
    settings.seed = 5;
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());
    RunOptions eightBits = atSixteenBits();
    eightBits.depth = SampleDepth::Eight;
    const AlignedRun plain = alignIn(dir.path(), names, eightBits);
    const AlignedRun deep = alignIn(dir.path(), names, atSixteenBits());
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(deep.status, 0);
    const cv::Size size(settings.width, settings.height);
    double plainWorst = 0.0, deepWorst = 0.0;
    for (std::size_t k = 1; k < names.size(); ++k) {
        plainWorst = std::max(plainWorst, cornerError(plain.transforms[k], truths[k], size));
        deepWorst = std::max(deepWorst, cornerError(deep.transforms[k], truths[k], size));
    }
    // Measured: 0.030 px at 8 bits, 0.009 at 16 (seeds 6 and 7: 0.019 and 0.006, 0.026 and 0.012).
    EXPECT_LT(deepWorst, 0.6 * plainWorst) << "8 bits " << plainWorst << " px, 16 bits " << deepWorst << " px";
}

// 8-bit frames in a 16-bit run: every output is the 8-bit run's, times 257, whether all the
// frames are 8-bit or one among 16-bit frames (warped by the transform the run found for it).
TEST(SampleDepth, EightBitFramesAreWrittenTimes257) {
    TempDir eight, sixteen;
    synth::FocusStackSettings settings = deepStack();
    settings.sixteenBit = false;
    const auto names = fileNamesOf(synth::writeFocusStack(settings, eight.path().string(), ".png"));
    for (const auto& name : names) fs::copy_file(eight / name, sixteen / name);
    RunOptions eightBits = atSixteenBits();
    eightBits.depth.reset();
    const AlignedRun plain = alignIn(eight.path(), names, eightBits);
    const AlignedRun deep = alignIn(sixteen.path(), names, atSixteenBits());
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(deep.status, 0);
    for (std::size_t k = 0; k < names.size(); ++k) {
        const cv::Mat eightBitOutput = output(eight.path(), static_cast<int>(k));
        ASSERT_EQ(eightBitOutput.type(), CV_8UC3);
        const cv::Mat written = output(sixteen.path(), static_cast<int>(k));
        ASSERT_EQ(written.type(), CV_16UC3) << "frame " << k;
        EXPECT_EQ(cv::norm(written, widened(eightBitOutput), cv::NORM_INF), 0.0) << "frame " << k;
    }

    TempDir mixed;
    const auto deepNames = fileNamesOf(synth::writeFocusStack(deepStack(), mixed.path().string(), ".tif"));
    const cv::Mat eightBitFrame = eightBitSamples(input(mixed.path(), deepNames[2]));
    cv::imwrite((mixed / deepNames[2]).string(), eightBitFrame);
    const AlignedRun run = alignIn(mixed.path(), deepNames, atSixteenBits());
    ASSERT_EQ(run.status, 0);
    const cv::Mat expected =
        widened(warpToReference(eightBitFrame, run.transforms[2], {settings.width, settings.height}));
    const cv::Mat written = output(mixed.path(), 2);
    ASSERT_EQ(written.type(), CV_16UC3);
    EXPECT_EQ(cv::norm(written, expected, cv::NORM_INF), 0.0);
    EXPECT_EQ(output(mixed.path(), 1).type(), CV_16UC3);
}

// Grey frames come out in three equal channels, frames with alpha without it, floating-point
// frames spread over 0 to 65535, as the 8-bit run makes them at 8 bits; each output carries its
// input's colour profile.
TEST(SampleDepth, GreyAlphaFloatAndProfiledFramesAtSixteenBits) {
    TempDir dir;
    const auto names = fileNamesOf(synth::writeFocusStack(deepStack(4), dir.path().string(), ".png"));
    const cv::Mat colour = input(dir.path(), names[0]);
    cv::Mat grey, alpha, floating;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(colour, alpha, cv::COLOR_BGR2BGRA);
    colour.convertTo(floating, CV_32F, 1.0 / 65535.0);
    const struct {
        const char* what;
        cv::Mat file;
        cv::Mat expected;
    } cases[] = {
        {"grey", grey,
         [&] {
             cv::Mat m;
             cv::cvtColor(grey, m, cv::COLOR_GRAY2BGR);
             return m;
         }()},
        {"alpha", alpha, colour},
        {"floating point", floating, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        std::vector<std::string> inputs{"first.tif"};
        cv::imwrite((run / inputs[0]).string(), c.file);
        for (std::size_t k = 1; k < names.size(); ++k) {
            fs::copy_file(dir / names[k], run / names[k]);
            inputs.push_back(names[k]);
        }
        cv::Mat expected = c.expected;
        if (expected.empty())  // the samples as the decoder gives them, 0 to 1 spread over 0 to 65535
            cv::imread((run / inputs[0]).string(), cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH)
                .convertTo(expected, CV_16U, 65535.0);
        ASSERT_EQ(alignIn(run.path(), inputs, atSixteenBits()).status, 0);
        const cv::Mat written = output(run.path(), 0);
        ASSERT_EQ(written.type(), CV_16UC3);
        EXPECT_EQ(cv::norm(written, expected, cv::NORM_INF), 0.0);
    }

    const std::string profile = testsupport::shippedProfile("ProPhotoRGB");
    for (const int k : {0, 2}) testsupport::embedProfile(dir / names[k], profile);
    ASSERT_EQ(alignIn(dir.path(), names, atSixteenBits()).status, 0);
    for (int k = 0; k < static_cast<int>(names.size()); ++k) {
        EXPECT_EQ(testsupport::tiffFacts(dir / makeOutputName(k)).profile, k % 2 == 0 ? profile : "") << "frame " << k;
        EXPECT_EQ(output(dir.path(), k).type(), CV_16UC3) << "frame " << k;
    }
}

// A TIFF of 64-bit floating-point samples, which the library's image reader refuses and the
// run decodes itself, keeps its levels at 16 bits: 0 to 1 spread over 0 to 65535, as exact as
// the samples allow.
TEST(SampleDepth, DoubleTiffFramesKeepTheirLevelsAtSixteenBits) {
    TempDir dir;
    auto names = fileNamesOf(synth::writeFocusStack(deepStack(3), dir.path().string(), ".png"));
    const cv::Mat colour = input(dir.path(), names[0]);
    cv::Mat rgb, samples;
    cv::cvtColor(colour, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(samples, CV_64F, 1.0 / 65535.0);
    names[0] = "double.tif";
    TIFF* tiff = TIFFOpen((dir / names[0]).c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(samples.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(samples.rows));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 64);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    for (int y = 0; y < samples.rows; ++y) TIFFWriteScanline(tiff, samples.ptr(y), static_cast<uint32_t>(y), 0);
    TIFFClose(tiff);
    ASSERT_EQ(alignIn(dir.path(), names, atSixteenBits()).status, 0);
    const cv::Mat written = output(dir.path(), 0);
    ASSERT_EQ(written.type(), CV_16UC3);
    EXPECT_EQ(cv::norm(written, colour, cv::NORM_INF), 0.0);
}

// Beyond the memory budget, 16-bit frames are read again for the warp at 16 bits: the same
// files on one thread or several, whatever the budget.
TEST(SampleDepth, BoundedMemoryWritesTheSameSixteenBitFiles) {
    TempDir dir;
    const auto settings = deepStack(5);
    const auto names = fileNamesOf(synth::writeFocusStack(settings, dir.path().string(), ".png"));
    const auto outputsOf = [&](std::size_t budget, int threads) {
        RunOptions options = atSixteenBits();
        options.memoryBudget = budget;
        options.threads = threads;
        EXPECT_EQ(alignIn(dir.path(), names, options).status, 0);
        std::vector<std::string> files;
        for (std::size_t k = 0; k < names.size(); ++k)
            files.push_back(readBytes(dir / makeOutputName(static_cast<int>(k))));
        return files;
    };
    const std::size_t frameBytes = std::size_t{2} * 3 * settings.width * settings.height;
    const auto reference = outputsOf(0, 1);
    ASSERT_EQ(output(dir.path(), 1).type(), CV_16UC3);
    EXPECT_EQ(cv::norm(output(dir.path(), 0), input(dir.path(), names[0]), cv::NORM_INF), 0.0);
    for (const auto& [budget, threads] : {std::pair<std::size_t, int>{1, 1}, {1, 3}, {frameBytes * 2, 2}}) {
        const auto files = outputsOf(budget, threads);
        for (std::size_t k = 0; k < names.size(); ++k)
            EXPECT_TRUE(files[k] == reference[k]) << "budget " << budget << " threads " << threads << " output " << k;
    }
}

class ScopedDepth {
public:
    explicit ScopedDepth(const char* value) {
        if (const char* old = std::getenv(kName)) old_ = old;
        ::setenv(kName, value, 1);
    }
    ~ScopedDepth() {
        if (old_)
            ::setenv(kName, old_->c_str(), 1);
        else
            ::unsetenv(kName);
    }
    ScopedDepth(const ScopedDepth&) = delete;
    ScopedDepth& operator=(const ScopedDepth&) = delete;

private:
    static constexpr const char* kName = "STACKALIGN_DEPTH";
    std::optional<std::string> old_;
};

// Set but empty is malformed, as for the other settings; nothing is read or written.
TEST(SampleDepth, MalformedSettingIsAUsageErrorNamingTheVariable) {
    for (const char* value : {"", "0", "1", "12", "32", "08", "+16", "16 ", " 8", "8.0", "16bit", "sixteen"}) {
        ScopedDepth depth(value);
        TempDir dir;
        const auto names = testsupport::writeShiftedViews(dir.path(), 3);
        const auto before = testsupport::fileNames(dir.path());
        const auto run = testsupport::runTool(names, dir.path());
        EXPECT_EQ(run.status, 2) << "'" << value << "'";
        EXPECT_EQ(testsupport::linesOf(run.err),
                  std::vector<std::string>{"stackalign: error: STACKALIGN_DEPTH must be 8 or 16, not '" +
                                           std::string(value) + "'"});
        EXPECT_EQ(testsupport::fileNames(dir.path()), before);
    }
}

// STACKALIGN_DEPTH=8 is the run without the setting, byte for byte, also for 16-bit inputs
// (brought down to 8 bits as ever); 16 is taken from the environment too.
TEST(SampleDepth, EightIsTheDefaultRunAndSixteenIsTakenFromTheEnvironment) {
    TempDir dir;
    const auto names = fileNamesOf(synth::writeFocusStack(deepStack(3), dir.path().string(), ".png"));
    const auto outputs = [&](const char* value) {
        std::optional<ScopedDepth> depth;
        if (value) depth.emplace(value);
        EXPECT_EQ(testsupport::runTool(names, dir.path()).status, 0) << (value ? value : "unset");
        std::vector<std::string> files;
        for (std::size_t k = 0; k < names.size(); ++k)
            files.push_back(readBytes(dir / makeOutputName(static_cast<int>(k))));
        return files;
    };
    const auto unset = outputs(nullptr);
    EXPECT_EQ(output(dir.path(), 0).type(), CV_8UC3);
    EXPECT_EQ(cv::norm(output(dir.path(), 0), cv::imread((dir / names[0]).string(), cv::IMREAD_COLOR), cv::NORM_INF),
              0.0);
    EXPECT_TRUE(outputs("8") == unset);
    outputs("16");
    EXPECT_EQ(cv::norm(output(dir.path(), 0), input(dir.path(), names[0]), cv::NORM_INF), 0.0);
    EXPECT_EQ(output(dir.path(), 1).type(), CV_16UC3);
}

}  // namespace
}  // namespace stackalign
