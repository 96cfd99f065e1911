// Reading the stack: full images as decoded, the working scale decided from image 0,
// and the downscaled working images on which all feature work is done.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace stackalign {

// Decodes one image file into 8-bit, three-channel BGR; empty when it cannot be read.
cv::Mat loadImage(const std::string& name);

// 1/d for d = 1 below 2000 rows, otherwise d = rows / 1000.
float workingScaleFor(int rows);

// The full image resized by the working scale in both directions (INTER_LINEAR).
cv::Mat makeWorkingImage(const cv::Mat& full, float workingScale);

struct LoadedStack {
    std::vector<cv::Mat> fullImages;
    std::vector<cv::Mat> workingImages;
    float workingScale = 0.0f;
    int imageCount = 0;  // images read before the first one that could not be read
};

// Reads names[0 .. imageCount-1] in order and stops at the first unreadable image.
LoadedStack loadStack(const std::vector<std::string>& names, int imageCount);

}  // namespace stackalign
