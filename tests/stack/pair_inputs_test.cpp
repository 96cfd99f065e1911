// SPDX-License-Identifier: Apache-2.0
// Each image's pair inputs are made once for all the pairs it belongs to, and let go once all have
// finished with them, the stack's grey image with them.
#include "pair_inputs.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace stackalign {
namespace {

LoadedStack greyStack(int count) {
    LoadedStack stack;
    stack.imageCount = count;
    stack.greyWorkingImages.resize(count);
    for (int i = 0; i < count; ++i) {
        cv::Mat grey(240, 320, CV_8UC1);
        cv::randu(grey, 0, 256);
        cv::GaussianBlur(grey, grey, cv::Size(), 1.5);
        stack.greyWorkingImages.keep(i, grey);
    }
    return stack;
}

const std::vector<std::pair<int, int>> kNeighbours{{0, 1}, {1, 2}};

TEST(PairInputs, ShareEachImageBetweenItsTwoPairs) {
    LoadedStack stack = greyStack(3);
    PairInputs inputs(stack, kNeighbours, {true, true});
    const PairImages first = inputs.forPair(0), second = inputs.forPair(1);
    ASSERT_TRUE(first.laterPyramid && second.earlierPyramid);
    EXPECT_EQ(first.laterPyramid, second.earlierPyramid);  // made once
    EXPECT_EQ(first.later.data, second.earlier.data);
    EXPECT_EQ(cv::norm(first.laterBands.bands, second.earlierBands.bands, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(first.earlier, stack.greyWorkingImages.get(0), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(second.later, stack.greyWorkingImages.get(2), cv::NORM_INF), 0.0);
    // The pyramid is the one a refinement would make of the image itself.
    const RefinementPyramid own = refinementPyramid(stack.greyWorkingImages.get(1));
    ASSERT_EQ(own.levels.size(), first.laterPyramid->levels.size());
    for (std::size_t l = 0; l < own.levels.size(); ++l)
        EXPECT_EQ(cv::norm(own.levels[l], first.laterPyramid->levels[l], cv::NORM_INF), 0.0) << "level " << l;
}

TEST(PairInputs, LetGoOfAnImageOnceBothItsPairsHaveFinished) {
    LoadedStack stack = greyStack(3);
    PairInputs inputs(stack, kNeighbours, {true, true});
    std::weak_ptr<const RefinementPyramid> first, middle, last;
    {
        const PairImages images = inputs.forPair(0);
        first = images.earlierPyramid, middle = images.laterPyramid;
    }
    inputs.finished(0);
    EXPECT_TRUE(first.expired());    // no other pair reads image 0
    EXPECT_TRUE(stack.greyWorkingImages.get(0).empty());
    EXPECT_FALSE(middle.expired());  // pair 1 still will
    EXPECT_FALSE(stack.greyWorkingImages.get(1).empty());
    {
        const PairImages images = inputs.forPair(1);
        EXPECT_EQ(images.earlierPyramid, middle.lock());
        last = images.laterPyramid;
    }
    inputs.finished(1);
    EXPECT_TRUE(middle.expired());
    EXPECT_TRUE(last.expired());
    EXPECT_TRUE(stack.greyWorkingImages.get(1).empty());
    EXPECT_TRUE(stack.greyWorkingImages.get(2).empty());
}

// A pair of frames further apart holds both its images too: image 0 stays until (0, 2) is done,
// and the pair's images are those of its own frames.
TEST(PairInputs, HoldAnImageForEveryPairItBelongsTo) {
    LoadedStack stack = greyStack(3);
    PairInputs inputs(stack, {{0, 1}, {1, 2}, {0, 2}}, {true, true, true});
    std::weak_ptr<const RefinementPyramid> first;
    {
        const PairImages images = inputs.forPair(0);
        first = images.earlierPyramid;
    }
    inputs.finished(0);
    inputs.finished(1);
    EXPECT_FALSE(first.expired());
    EXPECT_TRUE(stack.greyWorkingImages.get(1).empty());
    {
        const PairImages skip = inputs.forPair(2);
        EXPECT_EQ(skip.earlierPyramid, first.lock());
        EXPECT_EQ(cv::norm(skip.later, stack.greyWorkingImages.get(2), cv::NORM_INF), 0.0);
    }
    inputs.finished(2);
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(stack.greyWorkingImages.get(0).empty());
    EXPECT_TRUE(stack.greyWorkingImages.get(2).empty());
}

// A pair that seldom asks, (0, 2), keeps only the grey images of its frames once the pairs that
// surely ask are done; when it does ask, the rest is made again, alike.
TEST(PairInputs, KeepOnlyTheGreyImageForAPairThatMayAsk) {
    LoadedStack stack = greyStack(3);
    PairInputs inputs(stack, {{0, 1}, {1, 2}, {0, 2}}, {true, true, false});
    std::weak_ptr<const RefinementPyramid> first;
    RefinementPyramid firstMade;
    {
        const PairImages images = inputs.forPair(0);
        first = images.earlierPyramid;
        firstMade = *images.earlierPyramid;
    }
    inputs.finished(0);
    inputs.finished(1);
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(stack.greyWorkingImages.get(1).empty());
    EXPECT_FALSE(stack.greyWorkingImages.get(0).empty());
    EXPECT_FALSE(stack.greyWorkingImages.get(2).empty());
    {
        const PairImages skip = inputs.forPair(2);
        ASSERT_TRUE(skip.earlierPyramid);
        ASSERT_EQ(skip.earlierPyramid->levels.size(), firstMade.levels.size());
        for (std::size_t l = 0; l < firstMade.levels.size(); ++l)
            EXPECT_EQ(cv::norm(skip.earlierPyramid->levels[l], firstMade.levels[l], cv::NORM_INF), 0.0) << "level " << l;
        EXPECT_FALSE(skip.laterBands.bands.empty());
    }
    inputs.finished(2);
    EXPECT_TRUE(stack.greyWorkingImages.get(0).empty());
    EXPECT_TRUE(stack.greyWorkingImages.get(2).empty());
}

}  // namespace
}  // namespace stackalign
