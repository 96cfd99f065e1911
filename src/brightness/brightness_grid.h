// SPDX-License-Identifier: Apache-2.0
// A frame reduced for matching its brightness: per cell of a coarse grid, each channel's mean
// and the share of pixels at or near full scale, from a sample of its rows; and which cells lie
// wholly inside another frame's footprint.
#pragma once

#include <opencv2/core.hpp>

namespace stackalign {

struct BrightnessGrid {
    cv::Size frame;   // of the image reduced
    int cell = 0;     // side of a cell in pixels; the last row and column of cells may be narrower
    cv::Mat means;    // CV_32FC(channels): per cell the mean of each channel, as a share of full scale
    cv::Mat clipped;  // CV_32F: per cell the share of its sampled pixels with a channel near full scale
};

// The side of the cells of a frame's grid: about 80 cells on its longer side, at least one pixel.
int brightnessCellSide(cv::Size frame);

// An 8- or 16-bit image reduced to its grid. Every cell's mean is taken over all its columns
// and a few of its rows spread evenly over it: two images of one scene, aligned, are sampled
// on the same pixels, so that what the sample leaves out of the scene counts in neither.
BrightnessGrid reduceForBrightness(const cv::Mat& image);

// Where the centre of a cell lies in the grid's frame, in its pixels.
cv::Point2d cellCentre(const BrightnessGrid& grid, int row, int col);

// CV_8U per cell of the grid: 1 where every pixel of the cell is interpolated from inside a
// frame of frameSize that toReference (2x3, that frame onto the grid's) maps there, 0 elsewhere.
cv::Mat coveredCells(const BrightnessGrid& grid, const cv::Matx23d& toReference, cv::Size frameSize);

}  // namespace stackalign
