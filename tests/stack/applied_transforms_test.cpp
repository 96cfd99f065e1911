// SPDX-License-Identifier: Apache-2.0
// Which frames an earlier run's transforms fit: the same sizes, or every size resized by one
// factor within a pixel of rounding; the first frame that does not fit, and its expected size.
#include "applied_transforms.h"
#include "pair_transforms.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

TEST(FitTransforms, TakeFramesResizedByOneFactorWithinAPixel) {
    const std::vector<cv::Size> reported{{6000, 4000}, {6000, 4000}, {5990, 3990}};
    const struct {
        const char* what;
        std::vector<cv::Size> sizes;
        double factor;
        int misfit;
        cv::Size expected;
    } table[] = {
        {"TheSameSizes", reported, 1.0, -1, {}},
        {"AQuarter", {{1500, 1000}, {1500, 1000}, {1498, 998}}, 0.25, -1, {}},
        {"RoundedEitherWay", {{1500, 1001}, {1500, 999}, {1497, 997}}, 0.25, -1, {}},
        {"FewerFramesRead", {{3000, 2000}, {3000, 2000}}, 0.5, -1, {}},
        {"TwoPixelsOff", {{1500, 1000}, {1500, 1002}, {1498, 998}}, 0.25, 1, {1500, 1000}},
        {"AnotherAspect", {{1500, 1200}, {1500, 1200}, {1498, 1198}}, 0.25, 0, {1500, 1000}},
        {"OneFrameCropped", {{3000, 2000}, {3000, 2000}, {2980, 1980}}, 0.5, 2, {2995, 1995}},
        {"TurnedUpright", {{4000, 6000}, {4000, 6000}, {3990, 5990}}, 4000.0 / 6000, 0, {4000, 2667}},
    };
    std::vector<Transform> transforms(reported.size(), identityTransform());
    transforms[2] = pairTransform(0.98, 12.0, -7.5);
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        const FittedTransforms fitted = fitTransforms(transforms, reported, c.sizes);
        EXPECT_DOUBLE_EQ(fitted.factor, c.factor);
        EXPECT_EQ(fitted.misfit, c.misfit);
        if (c.misfit >= 0) {
            EXPECT_EQ(fitted.expected, c.expected);
            EXPECT_TRUE(fitted.transforms.empty());
        } else {
            EXPECT_EQ(fitted.transforms.size(), c.sizes.size());
        }
    }
}

}  // namespace
}  // namespace stackalign
