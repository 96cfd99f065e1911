// SPDX-License-Identifier: Apache-2.0
// STACKALIGN_BRIGHTNESS=match on a generated stack whose frames flicker by up to 15%, with a
// colour cast and a tilt of their own: every output matches frame 0 within 1% over a 4x4 grid of
// the area all frames cover, at 8 and 16 bits; the report gives each frame's correction, and the
// outputs are the default run's outputs times it.
#include "focus_stack_generator.h"
#include "output_name.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readBytes;
using testsupport::runToolInShell;
using testsupport::TempDir;

constexpr int kFrames = 7;
constexpr int kRegions = 4;  // per side of the covered area

// The frame's position normalised as the report's fields are: 0 at the centre, 1 at the corners.
cv::Point2d normalised(cv::Size frame, double x, double y) {
    const double cx = (frame.width - 1) / 2.0, cy = (frame.height - 1) / 2.0, unit = std::hypot(cx, cy);
    return {(x - cx) / unit, (y - cy) / unit};
}

// Frame k's light: a colour cast (each channel's gain within 7% of 1) and a tilt of up to 6% from
// the centre to the edges, in a direction of its own, both in the frame's own pixels; frame 0 as
// generated.
void castAndTilt(cv::Mat& frame, int k) {
    if (k == 0) return;
    cv::RNG rng(100 + k);
    const cv::Vec3d cast(rng.uniform(0.93, 1.07), rng.uniform(0.93, 1.07), rng.uniform(0.93, 1.07));
    const double direction = rng.uniform(0.0, 2 * CV_PI), tilt = rng.uniform(0.03, 0.06);
    const double scale = frame.depth() == CV_16U ? 65535.0 : 255.0;
    cv::Mat shares;
    frame.convertTo(shares, CV_32FC3, 1.0 / scale);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) {
            const cv::Point2d p = normalised(frame.size(), x, y);
            const double light = 1.0 + tilt * (p.x * std::cos(direction) + p.y * std::sin(direction));
            cv::Vec3f& pixel = shares.at<cv::Vec3f>(y, x);
            for (int c = 0; c < 3; ++c) pixel[c] = static_cast<float>(pixel[c] * cast[c] * light);
        }
    shares.convertTo(frame, frame.type(), scale);
}

// The stack, each frame lit as castAndTilt says, written as frame_0, frame_1 ... with extension.
std::vector<std::string> writeLitStack(const fs::path& directory, bool sixteenBit, const std::string& extension) {
    synth::FocusStackSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frames = kFrames;
    settings.magnificationPerFrame = 0.004;
    settings.shiftJitter = 2.0;
    settings.flicker = 0.15;
    settings.brightness = 0.8;  // room above the scene for the brighter frames
    settings.sixteenBit = sixteenBit;
    settings.seed = 21;
    synth::FocusStack stack = synth::generateFocusStack(settings);
    std::vector<std::string> names;
    for (int k = 0; k < kFrames; ++k) {
        castAndTilt(stack.frames[k], k);
        names.push_back("frame_" + std::to_string(k) + extension);
        if (!cv::imwrite((directory / names.back()).string(), stack.frames[k]))
            throw std::runtime_error("cannot write " + names.back());
    }
    return names;
}

struct StackRun {
    json report;
    std::vector<cv::Mat> outputs;
};

// Runs the tool on names in directory, the outputs into its folder `into`, with the settings
// (NAME=VALUE ...) exported.
StackRun runInto(const fs::path& directory, const std::vector<std::string>& names, const std::string& into,
            const std::string& settings) {
    fs::create_directories(directory / into);
    const auto run = runToolInShell("export STACKALIGN_OUTPUT=" + into + " STACKALIGN_REPORT=" + into +
                                        "/report.json " + settings + "; exec \"$@\"",
                                    names, directory);
    EXPECT_EQ(run.status, 0) << run.err;
    StackRun result;
    result.report = json::parse(readBytes(directory / into / "report.json"));
    for (int k = 0; k < kFrames; ++k)
        result.outputs.push_back(cv::imread((directory / into / makeOutputName(k)).string(), cv::IMREAD_UNCHANGED));
    return result;
}

cv::Rect rectOf(const json& value) {
    return {value.at("x").get<int>(), value.at("y").get<int>(), value.at("width").get<int>(),
            value.at("height").get<int>()};
}

// The largest relative difference of any channel's mean between each output and output 0 over
// the regions of a 4x4 grid of area.
double largestRegionDifference(const std::vector<cv::Mat>& outputs, const cv::Rect& area) {
    double largest = 0.0;
    for (int row = 0; row < kRegions; ++row)
        for (int col = 0; col < kRegions; ++col) {
            const cv::Rect region(area.x + col * area.width / kRegions, area.y + row * area.height / kRegions,
                                  area.width / kRegions, area.height / kRegions);
            const cv::Scalar reference = cv::mean(outputs[0](region));
            for (std::size_t k = 1; k < outputs.size(); ++k) {
                const cv::Scalar mean = cv::mean(outputs[k](region));
                for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(mean[c] / reference[c] - 1.0));
            }
        }
    return largest;
}

// The largest difference, in levels, between the matched output and the plain one times the
// correction that the report gives (rows red, green, blue), saturated.
double largestDifferenceFromCorrected(const cv::Mat& matched, const cv::Mat& plain, const json& correction) {
    const double top = plain.depth() == CV_16U ? 65535.0 : 255.0;
    cv::Mat matchedShares, plainShares;
    matched.convertTo(matchedShares, CV_64FC3);
    plain.convertTo(plainShares, CV_64FC3);
    double largest = 0.0;
    for (int y = 0; y < plain.rows; ++y)
        for (int x = 0; x < plain.cols; ++x) {
            const cv::Point2d p = normalised(plain.size(), x, y);
            const double terms[] = {1.0, p.x, p.y, p.x * p.x, p.x * p.y, p.y * p.y};
            for (int c = 0; c < 3; ++c) {
                double gain = 0.0;
                for (int t = 0; t < 6; ++t) gain += correction.at(2 - c).at(t).get<double>() * terms[t];
                const double expected = std::clamp(plainShares.at<cv::Vec3d>(y, x)[c] * gain, 0.0, top);
                largest = std::max(largest, std::abs(matchedShares.at<cv::Vec3d>(y, x)[c] - expected));
            }
        }
    return largest;
}

TEST(BrightnessMatch, EveryOutputMatchesFrameZeroWithinOnePercentAtEightAndSixteenBits) {
    const struct {
        bool sixteenBit;
        const char* extension;
        const char* depth;
    } table[] = {{false, ".png", ""}, {true, ".tif", "STACKALIGN_DEPTH=16"}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.extension);
        TempDir dir;
        const std::vector<std::string> names = writeLitStack(dir.path(), c.sixteenBit, c.extension);
        const StackRun matched =
            runInto(dir.path(), names, "matched", std::string("STACKALIGN_BRIGHTNESS=match ") + c.depth);
        const StackRun plain = runInto(dir.path(), names, "plain", c.depth);
        const cv::Rect area = rectOf(matched.report.at("covered_area"));
        ASSERT_GT(area.area(), 0);
        EXPECT_LT(largestRegionDifference(matched.outputs, area), 0.01);
        EXPECT_GT(largestRegionDifference(plain.outputs, area), 0.15) << "the stack's frames should differ";

        EXPECT_EQ(matched.report.at("settings").at("brightness"), "match");
        EXPECT_FALSE(plain.report.at("settings").contains("brightness"));
        const json identity = json::array({{1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}});
        EXPECT_EQ(matched.report.at("frames").at(0).at("brightness"), identity);
        EXPECT_EQ(cv::norm(matched.outputs[0], plain.outputs[0], cv::NORM_INF), 0.0);
        for (int k = 0; k < kFrames; ++k) {
            EXPECT_FALSE(plain.report.at("frames").at(k).contains("brightness")) << k;
            EXPECT_EQ(matched.report.at("frames").at(k).at("transform"),
                      plain.report.at("frames").at(k).at("transform"));
            const json& correction = matched.report.at("frames").at(k).at("brightness");
            ASSERT_EQ(correction.size(), 3u) << k;
            EXPECT_LE(largestDifferenceFromCorrected(matched.outputs[k], plain.outputs[k], correction), 1.0) << k;
        }
    }
}

}  // namespace
}  // namespace stackalign
