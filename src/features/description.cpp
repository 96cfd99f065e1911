// SPDX-License-Identifier: Apache-2.0
// BRIEF descriptors computed from box sums of an integral image: each of the 256 bits
// compares the 9x9-box intensity at the two points of one fixed sampling pair.
#include "description.h"

#include "brief_pattern.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdint>
#include <limits>

namespace stackalign {

namespace {

static_assert(kBriefBorder == kBriefHalfPatch + kBriefHalfKernel,
              "the border must keep every box of the pattern inside the image");
static_assert(kBriefBytes * 8 == kBriefPairCount, "one bit per sampling pair");

constexpr int kBoxSide = 2 * kBriefHalfKernel + 1;
constexpr double kMaxIntensity = 255.0;

// A key point is described when its position lies in [border, size - border) on both axes.
// Rounded to the nearest pixel it then lies in [border, size - border], which leaves room for
// every box of the pattern (offsets in [-24, 23], box half-width 4) inside the image.
bool insideBriefBorder(const cv::KeyPoint& keyPoint, cv::Size size) {
    const cv::Point2f& p = keyPoint.pt;
    return p.x >= kBriefBorder && p.y >= kBriefBorder && p.x < size.width - kBriefBorder &&
           p.y < size.height - kBriefBorder;
}

KeyPointList keepInsideBorder(const KeyPointList& keyPoints, cv::Size size) {
    KeyPointList kept;
    kept.reserve(keyPoints.size());
    for (const cv::KeyPoint& keyPoint : keyPoints) {
        if (insideBriefBorder(keyPoint, size)) kept.push_back(keyPoint);
    }
    return kept;
}

cv::Mat toGrey(const cv::Mat& image) {
    CV_Assert(image.depth() == CV_8U);
    if (image.channels() == 1) return image;
    cv::Mat grey;
    cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return grey;
}

// Position of a sample's box in the integral image, relative to the key point's pixel: the
// index of the box's top-left corner; the other three corners are kBoxSide steps away.
struct SampleBoxes {
    std::array<int, kBriefPairCount> first;
    std::array<int, kBriefPairCount> second;
};

int boxCornerOffset(BriefOffset offset, int step) {
    return (offset.y - kBriefHalfKernel) * step + (offset.x - kBriefHalfKernel);
}

SampleBoxes sampleBoxes(int step) {
    const BriefPattern& pattern = briefPattern();
    SampleBoxes boxes;
    for (int i = 0; i < kBriefPairCount; ++i) {
        boxes.first[i] = boxCornerOffset(pattern[i].first, step);
        boxes.second[i] = boxCornerOffset(pattern[i].second, step);
    }
    return boxes;
}

template <typename Sum>
struct BoxSummer {
    const Sum* integral;  // at the key point's pixel
    int step;             // integral elements per row

    Sum operator()(int corner) const {
        const int farCorner = corner + kBoxSide * step + kBoxSide;
        return integral[farCorner] - integral[corner + kBoxSide] -
               integral[corner + kBoxSide * step] + integral[corner];
    }
};

// Bit i is bit (7 - i % 8) of byte i / 8: the first pair goes to the top bit of byte 0.
template <typename Sum>
void describeOne(const BoxSummer<Sum>& boxSum, const SampleBoxes& boxes, std::uint8_t* row) {
    for (int byte = 0; byte < kBriefBytes; ++byte) {
        unsigned value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const int i = byte * 8 + bit;
            const bool darker = boxSum(boxes.first[i]) < boxSum(boxes.second[i]);
            value |= static_cast<unsigned>(darker) << (7 - bit);
        }
        row[byte] = static_cast<std::uint8_t>(value);
    }
}

template <typename Sum>
cv::Mat describeAll(const cv::Mat& integral, const KeyPointList& keyPoints) {
    const int step = static_cast<int>(integral.step1());
    const SampleBoxes boxes = sampleBoxes(step);
    cv::Mat descriptors(static_cast<int>(keyPoints.size()), kBriefBytes, CV_8U);
    for (int r = 0; r < descriptors.rows; ++r) {
        const cv::Point centre(cvRound(keyPoints[r].pt.x), cvRound(keyPoints[r].pt.y));
        const BoxSummer<Sum> boxSum{integral.ptr<Sum>(centre.y) + centre.x, step};
        describeOne(boxSum, boxes, descriptors.ptr<std::uint8_t>(r));
    }
    return descriptors;
}

// 32-bit sums are exact while the whole image's total fits; larger images use doubles.
bool fitsIntegerSums(cv::Size size) {
    return kMaxIntensity * size.width * size.height <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

cv::Mat computeBriefDescriptors(const cv::Mat& image, KeyPointList& keyPoints) {
    keyPoints = keepInsideBorder(keyPoints, image.size());
    if (keyPoints.empty()) return cv::Mat(0, kBriefBytes, CV_8U);

    const bool integerSums = fitsIntegerSums(image.size());
    cv::Mat integral;
    cv::integral(toGrey(image), integral, integerSums ? CV_32S : CV_64F);
    return integerSums ? describeAll<std::int32_t>(integral, keyPoints)
                       : describeAll<double>(integral, keyPoints);
}

DescriptorMatrix computeDescriptors(cv::Mat workingImage, KeyPointList keyPoints) {
    return computeBriefDescriptors(workingImage, keyPoints);
}

cv::Mat describedWithin(const cv::Mat& mask) {
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {2 * kBriefBorder + 1, 2 * kBriefBorder + 1});
    cv::Mat inside;
    cv::erode(mask, inside, square);
    return inside;
}

}  // namespace stackalign
