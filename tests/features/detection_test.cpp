// SPDX-License-Identifier: Apache-2.0
// ORB key points: the detector settings reach the detector, key points keep clear of the
// border so that the descriptor stage never drops one, and flat images give none.
#include "description.h"
#include "detection.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace stackalign {
namespace {

// Overlapping rectangles of random colours, between the grey levels low and high: plenty of
// corners at every scale of the detector's pyramid.
cv::Mat rectangles(cv::Size size, std::uint64_t seed, int low = 0, int high = 256) {
    cv::RNG rng(seed);
    cv::Mat image(size, CV_8UC3, cv::Scalar::all((low + high) / 2));
    const int count = size.area() / 400;
    for (int i = 0; i < count; ++i) {
        const cv::Point corner(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Size extent(rng.uniform(4, 40), rng.uniform(4, 40));
        const cv::Scalar colour(rng.uniform(low, high), rng.uniform(low, high),
                                rng.uniform(low, high));
        cv::rectangle(image, cv::Rect(corner, extent), colour, cv::FILLED);
    }
    return image;
}

float distanceToBorder(const cv::KeyPoint& keyPoint, cv::Size size) {
    return std::min({keyPoint.pt.x, keyPoint.pt.y, size.width - keyPoint.pt.x,
                     size.height - keyPoint.pt.y});
}

float closestToBorder(const KeyPointList& keyPoints, cv::Size size) {
    float closest = std::numeric_limits<float>::max();
    for (const cv::KeyPoint& keyPoint : keyPoints) {
        closest = std::min(closest, distanceToBorder(keyPoint, size));
    }
    return closest;
}

// With edge threshold 48 * edgeFactor the detector keeps every key point about that far from
// each border at every pyramid level, so the extractor (border 28) must keep them all.
TEST(DetectKeyPoints, KeyPointsKeepClearOfTheBorder) {
    for (const cv::Size size : {cv::Size(1500, 1000), cv::Size(333, 257), cv::Size(201, 163)}) {
        for (const int edgeFactor : {1, 2}) {
            SCOPED_TRACE(testing::Message() << size << " edge factor " << edgeFactor);
            DetectorSettings settings;
            settings.edgeFactor = edgeFactor;
            const cv::Mat image = rectangles(size, 1);

            KeyPointList keyPoints = detectKeyPoints(image, settings);

            if (edgeFactor == 1) {
                EXPECT_GE(keyPoints.size(), 10u);
            }
            EXPECT_GT(closestToBorder(keyPoints, size), 47.0f * edgeFactor);
            const std::size_t detected = keyPoints.size();
            const cv::Mat descriptors = computeBriefDescriptors(image, keyPoints);
            EXPECT_EQ(keyPoints.size(), detected);
            EXPECT_EQ(descriptors.rows, static_cast<int>(detected));
        }
    }
}

TEST(DetectKeyPoints, FeatureCountAndFastThresholdReachTheDetector) {
    // Grey levels 80 to 180: no two pixels differ by more than 100.
    const cv::Mat lowContrast = rectangles({640, 480}, 2, 80, 181);
    const cv::Mat busy = rectangles({1500, 1000}, 3);
    struct Case {
        const char* name;
        cv::Mat image;
        DetectorSettings settings;
        std::size_t fewest;
        std::size_t most;
    };
    const std::vector<Case> cases = {
        {"default target", busy, {1, 10, 1000}, 900, 1000},
        {"smaller target", busy, {1, 10, 150}, 100, 150},
        {"threshold below the contrast", lowContrast, {1, 10, 1000}, 100, 1000},
        {"threshold above the contrast", lowContrast, {1, 101, 1000}, 0, 0}};
    for (const Case& c : cases) {
        const std::size_t found = detectKeyPoints(c.image, c.settings).size();
        EXPECT_GE(found, c.fewest) << c.name;
        EXPECT_LE(found, c.most) << c.name;
    }
}

TEST(DetectKeyPoints, UniformImageHasNoKeyPointsAndNoDescriptors) {
    for (const cv::Scalar& colour : {cv::Scalar(0, 0, 0), cv::Scalar(128, 128, 128),
                                     cv::Scalar(255, 255, 255), cv::Scalar(30, 200, 90)}) {
        const cv::Mat image(480, 640, CV_8UC3, colour);
        const KeyPointList keyPoints = detectKeyPoints(image);
        EXPECT_TRUE(keyPoints.empty()) << colour;
        const DescriptorMatrix descriptors = computeDescriptors(image, keyPoints);
        EXPECT_EQ(descriptors.rows, 0) << colour;
        EXPECT_EQ(descriptors.cols, kBriefBytes) << colour;
        EXPECT_EQ(descriptors.type(), CV_8U) << colour;
    }
}

// The run hands the detector and the descriptor its working image in grey, converted once: they
// find and describe exactly what they do from the colour image.
TEST(DetectKeyPoints, GreyWorkingImageGivesTheColourImagesKeyPointsAndDescriptors) {
    const cv::Mat colour = rectangles({640, 480}, 5);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    const KeyPointList fromColour = detectKeyPoints(colour), fromGrey = detectKeyPoints(grey);
    ASSERT_GE(fromColour.size(), 100u);
    ASSERT_EQ(fromGrey.size(), fromColour.size());
    for (std::size_t i = 0; i < fromColour.size(); ++i) {
        EXPECT_EQ(fromGrey[i].pt, fromColour[i].pt) << i;
        EXPECT_EQ(fromGrey[i].response, fromColour[i].response) << i;
        EXPECT_EQ(fromGrey[i].angle, fromColour[i].angle) << i;
        EXPECT_EQ(fromGrey[i].octave, fromColour[i].octave) << i;
    }
    const DescriptorMatrix described = computeDescriptors(colour, fromColour);
    EXPECT_EQ(cv::norm(described, computeDescriptors(grey, fromColour), cv::NORM_HAMMING), 0.0);
}

// One 8x8 tile of random grey levels repeated: every corner has thousands of exact twins, and
// the detector keeps all that tie with the weakest point it wants.
cv::Mat periodicTexture(cv::Size size) {
    cv::Mat tile(8, 8, CV_8UC3);
    cv::RNG(3).fill(tile, cv::RNG::UNIFORM, 0, 256);
    cv::Mat grey;
    cv::cvtColor(tile, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, tile, cv::COLOR_GRAY2BGR);
    cv::Mat image;
    cv::repeat(tile, size.height / 8, size.width / 8, image);
    return image;
}

TEST(DetectKeyPoints, TiesBeyondTheFeatureCountAreCutToTheStrongestAlwaysAlike) {
    const cv::Mat image = periodicTexture({1000, 1000});
    for (int count : {1000, 200}) {
        DetectorSettings settings;
        settings.featureCount = count;
        const KeyPointList first = detectKeyPoints(image, settings);
        EXPECT_EQ(static_cast<int>(first.size()), count);
        const KeyPointList second = detectKeyPoints(image, settings);
        ASSERT_EQ(second.size(), first.size());
        for (std::size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(first[i].pt, second[i].pt) << i;
            EXPECT_EQ(first[i].response, second[i].response) << i;
        }
    }
    // Those cut away are no stronger than the weakest kept.
    DetectorSettings few;
    few.featureCount = 200;
    DetectorSettings many;
    many.featureCount = 1000;
    const KeyPointList strongest = detectKeyPoints(image, few);
    float weakestKept = std::numeric_limits<float>::max();
    for (const cv::KeyPoint& k : strongest) weakestKept = std::min(weakestKept, k.response);
    int stronger = 0;
    for (const cv::KeyPoint& k : detectKeyPoints(image, many)) stronger += k.response > weakestKept;
    EXPECT_LE(stronger, few.featureCount);
}

// With a mask, key points lie where their descriptors read the mask's inside alone: nowhere over
// the part left out, nor within the descriptor's reach of it (the boxes of its pattern would
// read it). The detector's budget goes to the inside: more of its key points are kept there
// than of those found over the whole image.
TEST(DetectKeyPoints, WithAMaskTheyLieWhereTheirDescriptorsReadItsInsideAlone) {
    const cv::Size size(1000, 700);
    const cv::Mat image = rectangles(size, 3);
    cv::Mat mask(size, CV_8U, cv::Scalar(255));
    const cv::Rect outside(300, 200, 400, 300);
    mask(outside).setTo(0);
    const cv::Mat inside = describedWithin(mask);
    const KeyPointList keyPoints = detectKeyPoints(image, {}, inside);
    ASSERT_GE(keyPoints.size(), 900u);
    for (const cv::KeyPoint& k : keyPoints) {
        const cv::Point at(cvRound(k.pt.x), cvRound(k.pt.y));
        const cv::Rect read = cv::Rect(at - cv::Point(kBriefBorder, kBriefBorder), cv::Size(2, 2) * kBriefBorder + cv::Size(1, 1));
        double lowest = 0.0;
        cv::minMaxLoc(mask(read & cv::Rect({}, size)), &lowest);
        EXPECT_EQ(lowest, 255.0) << k.pt;
    }
    std::size_t keptAfterwards = 0;
    for (const cv::KeyPoint& k : detectKeyPoints(image))
        keptAfterwards += inside.at<uchar>(cvRound(k.pt.y), cvRound(k.pt.x)) != 0;
    EXPECT_GT(keyPoints.size(), keptAfterwards);
}

}  // namespace
}  // namespace stackalign
