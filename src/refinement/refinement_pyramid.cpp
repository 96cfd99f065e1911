// SPDX-License-Identifier: Apache-2.0
// The images made ready for refinements (grey, smoothed, their spline and coarser levels) and
// the levels of a pair in one depth.
#include "refinement_pyramid.h"

#include "mask_weights.h"
#include "smoothing.h"
#include "spline_interpolation.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace stackalign::refinement {
namespace {

// The image in grey, smoothed (in 1/256 grey levels). Frames focused at different depths differ
// in sharpness, and so does a frame moved by bilinear resampling (a half-pixel move averages
// neighbours); unsmoothed, the estimate follows the finest detail's blur as well as its
// position. The smoothed values keep their fractions: rounded to 8 bits they bias the scale (a
// generated 60-frame stack drifted 0.04 px instead of 0.01); 16 bits hold an 8-bit image's
// exactly, in half the memory of single precision.
cv::Mat smoothedGrey(const cv::Mat& image) {
    cv::Mat grey = image;
    if (image.channels() == 3) cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    return binomialSmoothed(grey);
}

// How many levels the reach climbs for a later image whose finest level is this size: levels
// are added while the coarser one would keep coarsestSide pixels on its short side.
int levelCount(cv::Size finest, const RefinementReach& reach) {
    int count = 1;
    for (int side = std::min(finest.width, finest.height); count < reach.maxLevels && side / 2 >= reach.coarsestSide;
         side = (side + 1) / 2)
        ++count;
    return count;
}

// The first count levels of a pyramid, made coarser by pyrDown where it has fewer.
std::vector<cv::Mat> levelsOf(const RefinementPyramid& pyramid, int count) {
    std::vector<cv::Mat> levels(pyramid.levels.begin(), pyramid.levels.begin() + std::min<std::size_t>(count, pyramid.levels.size()));
    while (static_cast<int>(levels.size()) < count) {
        cv::Mat coarser;
        cv::pyrDown(levels.back(), coarser);
        levels.push_back(coarser);
    }
    return levels;
}

}  // namespace

std::vector<Level> pyramidOf(const RefinementPyramid& earlier, const RefinementPyramid& later,
                             const RefinementReach& reach) {
    const int count = levelCount(later.size(), reach);
    std::vector<cv::Mat> images, templates;
    if (earlier.levels.front().depth() == later.levels.front().depth()) {
        images = levelsOf(earlier, count), templates = levelsOf(later, count);
    } else {
        RefinementPyramid image, templ;
        image.levels.resize(1), templ.levels.resize(1);
        earlier.levels.front().convertTo(image.levels.front(), CV_32F);
        later.levels.front().convertTo(templ.levels.front(), CV_32F);
        images = levelsOf(image, count), templates = levelsOf(templ, count);
    }
    std::vector<Level> levels;
    for (int l = 0; l < count; ++l)
        levels.push_back({images[l], templates[l], later.mean, {}, reach.matrixRows,
                          maskOnLevel(earlier.mask, images[l].size()), maskOnLevel(later.mask, templates[l].size()), {}});
    levels.front().coefficients = earlier.coefficients;
    return levels;
}

}  // namespace stackalign::refinement

namespace stackalign {

using namespace refinement;

cv::Mat refinementImage(const cv::Mat& workingImage) {
    cv::Mat grey;
    if (workingImage.channels() == 3)
        cv::cvtColor(workingImage, grey, cv::COLOR_BGR2GRAY);
    else
        grey = workingImage;
    cv::Mat out;
    grey.convertTo(out, CV_32F);
    return out;
}

RefinementPyramid refinementPyramid(const cv::Mat& image, const cv::Mat& mask) {
    RefinementPyramid pyramid;
    pyramid.mask = mask;
    pyramid.levels.push_back(smoothedGrey(image));
    pyramid.mean = static_cast<float>(cv::mean(pyramid.levels.front())[0]);
    pyramid.coefficients = splineCoefficients(pyramid.levels.front());
    const int count = std::max(levelCount(image.size(), kNearReach), levelCount(image.size(), kWideReach));
    pyramid.levels = levelsOf(pyramid, count);
    return pyramid;
}

}  // namespace stackalign
