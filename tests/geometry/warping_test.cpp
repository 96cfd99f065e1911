// SPDX-License-Identifier: Apache-2.0
// Affine warps of any size: tiles give the library's own warp, whatever the map, the border
// rule or the tile size, and images too large for the library's warp are warped all the same.
#include "warping.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <tuple>

namespace stackalign {
namespace {

// Smooth noise: the warp places positions to 1/32 pixel, so a tile's own rounding of them may
// move a value by a level or two, but no more.
cv::Mat smoothNoise(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(), 2.0);
    return image;
}

struct TileCase {
    const char* what;
    cv::Matx23d map;
    int flags;
    int borderMode;
    int tileSide;
};

class WarpInTiles : public testing::TestWithParam<TileCase> {};

TEST_P(WarpInTiles, GivesTheLibrarysWarp) {
    const TileCase& c = GetParam();
    for (const int type : {CV_8UC3, CV_32FC1}) {
        const cv::Mat source = smoothNoise(120, 170, type);
        const cv::Size size(150, 110);
        cv::Mat whole, tiled;
        cv::warpAffine(source, whole, c.map, size, c.flags, c.borderMode);
        warpAffineInTiles(source, tiled, c.map, size, c.flags, c.borderMode, c.tileSide);
        ASSERT_EQ(tiled.size(), size);
        ASSERT_EQ(tiled.type(), type);
        EXPECT_LE(cv::norm(tiled, whole, cv::NORM_INF), 2.0) << c.what << " type " << type;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, WarpInTiles,
    testing::Values(TileCase{"ForwardReflected", {1.03, 0, -12.5, 0, 1.03, 7.25}, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, 37},
                    TileCase{"InverseReplicated", {0.96, 0, 20, 0, 0.96, -15}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                             cv::BORDER_REPLICATE, 23},
                    // Positions far beyond the border, past a second reflection.
                    TileCase{"FarOutsideReflected", {1, 0, 260, 0, 1, -150}, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, 31},
                    TileCase{"FarOutsideReplicated", {1, 0, -300, 0, 1, 200}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                             cv::BORDER_REPLICATE, 40},
                    // A map that shrinks the source fivefold reads five times the tile's width.
                    TileCase{"Shrinking", {0.2, 0, 3, 0, 0.2, 1}, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, 64},
                    TileCase{"OneTile", {1.01, 0, -2, 0, 1.01, 3}, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, 4096}),
    [](const testing::TestParamInfo<TileCase>& info) { return std::string(info.param.what); });

// Wider than the library's warp can take at once, as source and as output: column c holds
// c mod 251, so every output pixel names the source column it read.
TEST(WarpAffineAnySize, WarpsImagesWiderThanTheLibraryCanAtOnce) {
    cv::Mat source(3, 70000, CV_32FC1);
    for (int x = 0; x < source.cols; ++x) source.col(x).setTo(x % 251);
    for (const auto& [flags, borderMode, shift] :
         {std::tuple<int, int, double>{cv::INTER_LINEAR, cv::BORDER_REFLECT_101, 10.0},
          std::tuple<int, int, double>{cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE, -10.0}}) {
        cv::Mat out;
        warpAffineAnySize(source, out, cv::Matx23d(1, 0, shift, 0, 1, 0), source.size(), flags, borderMode);
        ASSERT_EQ(out.size(), source.size());
        // Output column x reads source column x - 10 (x + 10 back through the inverse map would
        // read x - 10 as well); the first columns read the border.
        for (const int x : {0, 5, 10, 4095, 4096, 32766, 32767, 65534, 69999}) {
            const int read = x >= 10 ? x - 10 : (borderMode == cv::BORDER_REFLECT_101 ? 10 - x : 0);
            EXPECT_EQ(out.at<float>(1, x), static_cast<float>(read % 251)) << x << " border " << borderMode;
        }
    }
}

}  // namespace
}  // namespace stackalign
