// SPDX-License-Identifier: Apache-2.0
// Frames reduced for their brightness: the cells' means and clipped shares at 8 and 16 bits, and
// the cells that a moved frame covers.
#include "brightness_grid.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace stackalign {
namespace {

TEST(BrightnessGrid, CellsHoldTheirMeansAndTheShareOfClippedPixels) {
    const cv::Size frame(800, 323);  // cells of 10 pixels, the last row of cells 3 pixels high
    cv::Mat image(frame, CV_8UC3, cv::Scalar(51, 102, 204));
    image(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(0, 0, 255));         // clipped in red
    image(cv::Rect(10, 0, 5, 10)).setTo(cv::Scalar(251, 0, 0));          // the left half of a cell
    image(cv::Rect(20, 0, 10, 10)).setTo(cv::Scalar(100, 100, 249));      // just below clipping
    image(cv::Rect(790, 320, 10, 3)).setTo(cv::Scalar(255, 255, 255));  // the last, narrow cell
    const BrightnessGrid grid = reduceForBrightness(image);
    ASSERT_EQ(grid.cell, 10);
    ASSERT_EQ(grid.means.size(), cv::Size(80, 33));
    EXPECT_EQ(grid.frame, frame);
    const auto mean = [&](int row, int col) { return cv::Vec3d(grid.means.at<cv::Vec3f>(row, col)); };
    EXPECT_LT(cv::norm(mean(5, 5) - cv::Vec3d(0.2, 0.4, 0.8)), 1e-6);
    EXPECT_LT(cv::norm(mean(0, 0) - cv::Vec3d(0, 0, 1)), 1e-6);
    EXPECT_NEAR(mean(0, 1)[0], (251 + 51) / 2.0 / 255, 1e-6);
    EXPECT_FLOAT_EQ(grid.clipped.at<float>(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(grid.clipped.at<float>(0, 1), 0.5f);
    EXPECT_FLOAT_EQ(grid.clipped.at<float>(0, 2), 0.0f);
    EXPECT_FLOAT_EQ(grid.clipped.at<float>(5, 5), 0.0f);
    EXPECT_FLOAT_EQ(grid.clipped.at<float>(32, 79), 1.0f);
    EXPECT_LT(cv::norm(mean(32, 79) - cv::Vec3d(1, 1, 1)), 1e-6);
    EXPECT_EQ(cellCentre(grid, 32, 79), cv::Point2d(794.5, 321));
}

// A 16-bit frame and the same frame at 8 bits give the same grid.
TEST(BrightnessGrid, SixteenBitsGiveTheSameSharesOfFullScale) {
    cv::Mat eight(240, 320, CV_8UC3);
    cv::randu(eight, 0, 256);
    cv::Mat sixteen;
    eight.convertTo(sixteen, CV_16U, 257);
    const BrightnessGrid a = reduceForBrightness(eight), b = reduceForBrightness(sixteen);
    EXPECT_LT(cv::norm(a.means, b.means, cv::NORM_INF), 1e-6);
    EXPECT_EQ(cv::norm(a.clipped, b.clipped, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(a.clipped, cv::NORM_INF), 0.0);
}

// A cell is covered exactly when every pixel of it maps inside the moved frame.
TEST(BrightnessGrid, CoveredCellsAreThoseWhosePixelsAllLieInsideTheMovedFrame) {
    const cv::Size reference(400, 300), frameSize(380, 290);
    BrightnessGrid grid;
    grid.frame = reference;
    grid.cell = brightnessCellSide(reference);
    grid.means = cv::Mat(cv::Size(80, 60), CV_32FC3);
    const double turn = 0.02;
    const cv::Matx23d toReference(1.03 * std::cos(turn), -1.03 * std::sin(turn), 12.5, 1.03 * std::sin(turn),
                                  1.03 * std::cos(turn), -4.0);
    const cv::Mat covered = coveredCells(grid, toReference, frameSize);
    cv::Matx23d back;
    cv::invertAffineTransform(toReference, back);
    int coveredCount = 0;
    for (int row = 0; row < covered.rows; ++row)
        for (int col = 0; col < covered.cols; ++col) {
            bool inside = true;
            for (int y = row * grid.cell; y < (row + 1) * grid.cell; ++y)
                for (int x = col * grid.cell; x < (col + 1) * grid.cell; ++x) {
                    const cv::Vec2d p = back * cv::Vec3d(x, y, 1);
                    inside = inside && p[0] >= 0 && p[1] >= 0 && p[0] <= frameSize.width - 1 &&
                             p[1] <= frameSize.height - 1;
                }
            EXPECT_EQ(covered.at<uchar>(row, col), inside ? 1 : 0) << row << "," << col;
            coveredCount += inside;
        }
    EXPECT_GT(coveredCount, covered.total() / 2);
    EXPECT_LT(coveredCount, covered.total());
}

}  // namespace
}  // namespace stackalign
