// SPDX-License-Identifier: Apache-2.0
#include "brightness_grid.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace stackalign {

namespace {

constexpr int kCellsOnLongSide = 80;
// Rows of a cell that its mean is taken over: a cell's mean then costs an eighth of a pass over
// its pixels, and the rows left out are left out of both frames alike.
constexpr int kRowsPerCell = 8;
// A sample at or above this share of full scale counts as clipped: JPEG's ringing leaves
// clipped highlights a few levels below the top.
constexpr double kClippedShare = 0.98;
constexpr int kMostChannels = 4;

// The sums of each channel over the pixels [begin, end) of a row, and the count of pixels with a
// channel at or above the clipping level. Whole sums: the adds do not wait on one another as
// floating-point ones do. Made for three channels apart, which the compiler then unrolls.
template <typename Sample, int Channels>
int sumSegment(const Sample* row, int begin, int end, int channels, Sample clipLevel, std::uint64_t* sums) {
    const int count = Channels > 0 ? Channels : channels;
    int clipped = 0;
    for (int x = begin; x < end; ++x) {
        bool atTop = false;
        for (int c = 0; c < count; ++c) {
            const Sample value = row[x * count + c];
            sums[c] += value;
            atTop = atTop || value >= clipLevel;
        }
        clipped += atTop ? 1 : 0;
    }
    return clipped;
}

// One row of cells: the sums of each channel over the sampled rows and columns of every cell,
// and the count of pixels with a channel at or above the clipping level.
template <typename Sample>
void sumCellRow(const cv::Mat& image, int top, int bottom, int cell, std::vector<double>& sums,
                std::vector<int>& clippedPixels, int& sampledRows) {
    const int channels = image.channels();
    const int step = std::max(1, (bottom - top) / kRowsPerCell);
    const double highest = std::numeric_limits<Sample>::max();
    const auto clipLevel = static_cast<Sample>(std::ceil(kClippedShare * highest));
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(clippedPixels.begin(), clippedPixels.end(), 0);
    sampledRows = 0;
    for (int y = top + step / 2; y < bottom; y += step, ++sampledRows) {
        const Sample* row = image.ptr<Sample>(y);
        for (int col = 0; col * cell < image.cols; ++col) {
            const int begin = col * cell, end = std::min(image.cols, begin + cell);
            std::uint64_t sum[kMostChannels] = {};
            clippedPixels[col] += channels == 3 ? sumSegment<Sample, 3>(row, begin, end, channels, clipLevel, sum)
                                                : sumSegment<Sample, 0>(row, begin, end, channels, clipLevel, sum);
            double* cellSums = &sums[static_cast<std::size_t>(col) * channels];
            for (int c = 0; c < channels; ++c) cellSums[c] += static_cast<double>(sum[c]);
        }
    }
}

template <typename Sample>
void reduceInto(const cv::Mat& image, BrightnessGrid& grid) {
    const int channels = image.channels();
    const double highest = std::numeric_limits<Sample>::max();
    std::vector<double> sums(static_cast<std::size_t>(grid.means.cols) * channels);
    std::vector<int> clippedPixels(grid.means.cols);
    for (int row = 0; row < grid.means.rows; ++row) {
        const int top = row * grid.cell, bottom = std::min(image.rows, top + grid.cell);
        int sampledRows = 0;
        sumCellRow<Sample>(image, top, bottom, grid.cell, sums, clippedPixels, sampledRows);
        float* means = grid.means.ptr<float>(row);
        float* clipped = grid.clipped.ptr<float>(row);
        for (int col = 0; col < grid.means.cols; ++col) {
            const int width = std::min(image.cols, (col + 1) * grid.cell) - col * grid.cell;
            const double pixels = static_cast<double>(width) * sampledRows;
            for (int c = 0; c < channels; ++c)
                means[col * channels + c] = static_cast<float>(sums[static_cast<std::size_t>(col) * channels + c] /
                                                               (pixels * highest));
            clipped[col] = static_cast<float>(clippedPixels[col] / pixels);
        }
    }
}

}  // namespace

int brightnessCellSide(cv::Size frame) {
    const int longSide = std::max(frame.width, frame.height);
    return std::max(1, (longSide + kCellsOnLongSide - 1) / kCellsOnLongSide);
}

BrightnessGrid reduceForBrightness(const cv::Mat& image) {
    if (image.empty() || image.channels() > kMostChannels)
        throw std::invalid_argument("an image of no pixels or more than four channels reduced for its brightness");
    BrightnessGrid grid;
    grid.frame = image.size();
    grid.cell = brightnessCellSide(grid.frame);
    const int rows = (image.rows + grid.cell - 1) / grid.cell, cols = (image.cols + grid.cell - 1) / grid.cell;
    grid.means.create(rows, cols, CV_32FC(image.channels()));
    grid.clipped.create(rows, cols, CV_32F);
    if (image.depth() == CV_8U) reduceInto<uchar>(image, grid);
    else if (image.depth() == CV_16U) reduceInto<ushort>(image, grid);
    else throw std::invalid_argument("an image of neither 8- nor 16-bit samples reduced for its brightness");
    return grid;
}

cv::Point2d cellCentre(const BrightnessGrid& grid, int row, int col) {
    const int right = std::min(grid.frame.width, (col + 1) * grid.cell);
    const int bottom = std::min(grid.frame.height, (row + 1) * grid.cell);
    return {(col * grid.cell + right - 1) / 2.0, (row * grid.cell + bottom - 1) / 2.0};
}

cv::Mat coveredCells(const BrightnessGrid& grid, const cv::Matx23d& toReference, cv::Size frameSize) {
    cv::Matx23d back;
    cv::invertAffineTransform(toReference, back);
    const auto inside = [&](double x, double y) {
        const cv::Vec2d p = back * cv::Vec3d(x, y, 1.0);
        return p[0] >= 0.0 && p[1] >= 0.0 && p[0] <= frameSize.width - 1.0 && p[1] <= frameSize.height - 1.0;
    };
    cv::Mat covered(grid.means.size(), CV_8U);
    for (int row = 0; row < covered.rows; ++row)
        for (int col = 0; col < covered.cols; ++col) {
            const double left = col * grid.cell, top = row * grid.cell;
            const double right = std::min(grid.frame.width, (col + 1) * grid.cell) - 1.0;
            const double bottom = std::min(grid.frame.height, (row + 1) * grid.cell) - 1.0;
            // The footprint is convex: a cell lies inside when its corners do.
            covered.at<uchar>(row, col) =
                inside(left, top) && inside(right, top) && inside(left, bottom) && inside(right, bottom) ? 1 : 0;
        }
    return covered;
}

}  // namespace stackalign
