// SPDX-License-Identifier: Apache-2.0
// Agreement of two neighbouring frames under a pair transform: high and clearly peaked at the
// true transform, whatever the brightness; not convincing off it, or without structure.
#include "generated_pairs.h"
#include "pair_agreement.h"
#include "pair_transforms.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

// Scores generated frame pairs under right and wrong transforms, and checks both the raw agreement
// value and the yes-or-no verdict drawn from it. Images pass through the pair helpers into band
// images of the earlier and later frame, and these are compared under a transform that takes later
// pixels to earlier ones. The 640 by 480 stack is generated on first use and then shared, so tests
// must treat it as read-only although the reference is not const. The reduction factor is tested
// separately, from sizes alone, and long strips are generated per width.
synth::FocusStack& stack() {
    static synth::FocusStack generated = [] {
        synth::FocusStackSettings s;
        s.width = 640;
        s.height = 480;
        s.frames = 2;
        s.magnificationPerFrame = 0.02;
        s.shiftJitter = 10.0;
        s.seed = 11;
        return synth::generateFocusStack(s);
    }();
    return generated;
}

TEST(PairAgreement, TheTruePairIsConvincingAndAModelOffByAFewPixelsIsNot) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(stack(), 1);
    const double s = pair.truth.at<float>(0, 0), tx = pair.truth.at<float>(0, 2), ty = pair.truth.at<float>(1, 2);
    EXPECT_GT(agreement(pair.images.earlierBands, pair.images.laterBands, pair.truth), 0.5);
    EXPECT_TRUE(isConvincing(pair.images.earlierBands, pair.images.laterBands, pair.truth));
    struct Off {
        const char* what;
        cv::Mat model;
    };
    // Scaling about the origin would also push the centre (320, 240) off by roughly 9.6 and 7.2
    // pixels; subtracting those keeps it nearly in place. The 3% error then shows mainly towards
    // the corners, about 0.03 * 400 = 12 pixels there, comparable to the plain shifts.
    for (const Off& off : {Off{"shifted 12 px", pairTransform(s, tx + 12, ty)}, Off{"shifted 12 px up", pairTransform(s, tx, ty - 12)},
                           Off{"scale 3% off", pairTransform(s * 1.03, tx - 0.03 * 320, ty - 0.03 * 240)},
                           Off{"identity", identityTransform()}})
        EXPECT_FALSE(isConvincing(pair.images.earlierBands, pair.images.laterBands, off.model)) << off.what;
}

// Four pixels off, the images still agree above the floor any model must reach: only the same
// model displaced, which agrees as well on the far side of the truth, tells that it is no peak.
TEST(PairAgreement, AModelOffByFourPixelsIsNoPeakThoughItAgreesAboveTheFloor) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(stack(), 1);
    const double s = pair.truth.at<float>(0, 0), tx = pair.truth.at<float>(0, 2), ty = pair.truth.at<float>(1, 2);
    constexpr double kFloor = 0.2;  // the least agreement of a convincing model
    for (const cv::Point2d off : {cv::Point2d(4, 0), cv::Point2d(-4, 0), cv::Point2d(0, 4), cv::Point2d(0, -4)}) {
        const cv::Mat model = pairTransform(s, tx + off.x, ty + off.y);
        EXPECT_GT(agreement(pair.images.earlierBands, pair.images.laterBands, model), kFloor) << off;
        EXPECT_FALSE(isConvincing(pair.images.earlierBands, pair.images.laterBands, model)) << off;
        EXPECT_FALSE(convincingAgreement(pair.images.earlierBands, pair.images.laterBands, model)) << off;
    }
}

// One look at the images tells both: whether a pair is convincing, and then how well they agree
// under it, the same figure as agreement's.
TEST(PairAgreement, AConvincingPairComesWithItsAgreementAndAnyOtherWithNothing) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(stack(), 1);
    const AgreementImage& earlier = pair.images.earlierBands;
    const AgreementImage& later = pair.images.laterBands;
    const double s = pair.truth.at<float>(0, 0), tx = pair.truth.at<float>(0, 2), ty = pair.truth.at<float>(1, 2);
    struct Case {
        const char* what;
        cv::Mat model;
        bool convincing;
    };
    for (const Case& c : {Case{"the true pair", pair.truth, true}, Case{"shifted 12 px", pairTransform(s, tx + 12, ty), false},
                          Case{"identity", identityTransform(), false},
                          Case{"too little overlap", pairTransform(1.0, 630, 0), false}}) {
        const std::optional<double> a = convincingAgreement(earlier, later, c.model);
        ASSERT_EQ(a.has_value(), c.convincing) << c.what;
        if (a) {
            EXPECT_EQ(*a, agreement(earlier, later, c.model)) << c.what;
        }
    }
}

TEST(PairAgreement, BrightnessAndContrastChangesDoNotMatter) {
    cv::Mat darker;
    // Type -1 keeps the frame's own pixel type. Grey 100 becomes 0.8 * 100 - 10 = 70, so both
    // contrast and mean change while the geometry, and with it the true pair, stays the same.
    stack().frames[1].convertTo(darker, -1, 0.8, -10);
    const PairImages images = testsupport::pairImagesOf(stack().frames[0], darker);
    const cv::Mat truth = testsupport::truePair(stack().truths[0], stack().truths[1]);
    const testsupport::GeneratedPair plain = testsupport::pairOf(stack(), 1);
    EXPECT_NEAR(agreement(images.earlierBands, images.laterBands, truth),
                agreement(plain.images.earlierBands, plain.images.laterBands, truth), 0.02);
    EXPECT_TRUE(isConvincing(images.earlierBands, images.laterBands, truth));
}

TEST(PairAgreement, NothingAgreesWithABlankOrUnrelatedImage) {
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    synth::FocusStackSettings other;
    other.width = 640;
    other.height = 480;
    other.frames = 1;
    other.seed = 99;
    const cv::Mat unrelated = synth::renderFocusFrame(other, 0);
    for (const cv::Mat& later : {blank, unrelated}) {
        const PairImages images = testsupport::pairImagesOf(stack().frames[0], later);
        EXPECT_LT(agreement(images.earlierBands, images.laterBands, identityTransform()), 0.1);
        EXPECT_FALSE(isConvincing(images.earlierBands, images.laterBands, identityTransform()));
    }
    const PairImages blanks = testsupport::pairImagesOf(blank, blank);
    // Two constant images have no variation to correlate. The result must still be exactly zero; a
    // NaN from a division by zero would fail this comparison too.
    EXPECT_EQ(agreement(blanks.earlierBands, blanks.laterBands, identityTransform()), 0.0);
}

// The frame with a block of another texture burnt in over its lower third, the same in every
// frame, and the mask that leaves it out.
const cv::Rect kBlock(0, 320, 640, 160);

cv::Mat stamped(const cv::Mat& frame) {
    cv::Mat out = frame.clone();
    testsupport::texturedImage(kBlock.size(), 5).copyTo(out(kBlock));
    return out;
}

// A static block burnt into both frames makes frames of another scene agree at the identity;
// looking inside the mask alone, they agree with nothing, and the frames of one scene agree under
// their true pair exactly as the frames without the block do there.
TEST(PairAgreement, WithMasksLooksInsideThemAlone) {
    cv::Mat mask(480, 640, CV_8U, cv::Scalar(255));
    mask(kBlock).setTo(0);
    const double factor = agreementFactorFor({640, 480});
    const auto bands = [&](const cv::Mat& frame, const cv::Mat& m) {
        return agreementImage(refinementImage(frame), factor, m);
    };
    synth::FocusStackSettings other;
    other.width = 640;
    other.height = 480;
    other.frames = 1;
    other.seed = 99;
    const cv::Mat first = stamped(stack().frames[0]), unrelated = stamped(synth::renderFocusFrame(other, 0));
    EXPECT_TRUE(isConvincing(bands(first, {}), bands(unrelated, {}), identityTransform())) << "the block agrees";
    EXPECT_FALSE(isConvincing(bands(first, mask), bands(unrelated, mask), identityTransform()));
    EXPECT_LT(agreement(bands(first, mask), bands(unrelated, mask), identityTransform()), 0.1);

    const cv::Mat truth = testsupport::truePair(stack().truths[0], stack().truths[1]);
    const cv::Mat second = stamped(stack().frames[1]);
    EXPECT_TRUE(isConvincing(bands(first, mask), bands(second, mask), truth));
    EXPECT_NEAR(agreement(bands(first, mask), bands(second, mask), truth),
                agreement(bands(stack().frames[0], mask), bands(stack().frames[1], mask), truth), 1e-6);
}

TEST(PairAgreement, TooLittleOverlapAgreesWithNothing) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(stack(), 1);
    // With p = q + 630, only later columns 0 to 9 land inside the 640-pixel width.
    EXPECT_EQ(agreement(pair.images.earlierBands, pair.images.laterBands, pairTransform(1.0, 630, 0)), 0.0);
}

struct FactorCase {
    cv::Size working;
    int divisor;  // the factor is 1 / divisor
};

class AgreementFactor : public testing::TestWithParam<FactorCase> {};

// The expected divisor is the smallest whole number that brings the long side to 800 or less,
// capped by how often 100 fits into the short side, and at least 1. For 8000 by 400 the long side
// asks for 10, but 400 / 100 allows only 4; 97 pixels allow no reduction, so the divisor stays 1.
TEST_P(AgreementFactor, ReducesTheLongSideOnlyAsFarAsTheShortSideAllows) {
    EXPECT_EQ(agreementFactorFor(GetParam().working), 1.0 / GetParam().divisor) << GetParam().working;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AgreementFactor,
    testing::Values(
        // Ordinary proportions: the longest side to at most 800 pixels.
        FactorCase{{640, 480}, 1}, FactorCase{{800, 600}, 1}, FactorCase{{1500, 1000}, 2}, FactorCase{{1600, 1000}, 2},
        FactorCase{{1000, 1500}, 2}, FactorCase{{5997, 1999}, 8},
        // Far wider than tall (or taller than wide): the shortest side kept at 100 pixels or more.
        FactorCase{{8000, 400}, 4}, FactorCase{{13333, 500}, 5}, FactorCase{{16000, 800}, 8}, FactorCase{{400, 8000}, 4},
        FactorCase{{33000, 100}, 1}, FactorCase{{20000, 97}, 1}, FactorCase{{2400, 199}, 1}, FactorCase{{800, 40}, 1}));

// The scale step is tiny because the lever is long: 0.0002 over half of 33000 pixels is already
// about 3.3 pixels at the ends.
synth::FocusStack strips(int width) {
    synth::FocusStackSettings s;
    s.width = width;
    s.height = 100;
    s.frames = 2;
    s.magnificationPerFrame = 0.0002;
    s.shiftJitter = 3.0;
    s.seed = 12;
    return synth::generateFocusStack(s);
}

// Strips 100 pixels high are confirmed by their images like any frame, also when they are
// wider than the library's warp takes at once.
TEST(PairAgreement, StripsFarWiderThanTallConfirmTheTruePairOnly) {
    // The widths lie on either side of 32767, the largest signed 16-bit coordinate, which bounds
    // OpenCV's warps.
    for (const int width : {2400, 33000}) {
        const testsupport::GeneratedPair pair = testsupport::pairOf(strips(width), 1);
        const double s = pair.truth.at<float>(0, 0), tx = pair.truth.at<float>(0, 2), ty = pair.truth.at<float>(1, 2);
        EXPECT_TRUE(isConvincing(pair.images.earlierBands, pair.images.laterBands, pair.truth)) << width;
        EXPECT_FALSE(isConvincing(pair.images.earlierBands, pair.images.laterBands, pairTransform(s, tx + 12, ty)))
            << width;
        // A 12-pixel vertical error still leaves about 88 of the 100 rows overlapping, so the
        // rejection has to come from the content and not from a lack of overlap.
        EXPECT_FALSE(isConvincing(pair.images.earlierBands, pair.images.laterBands, pairTransform(s, tx, ty - 12)))
            << width;
    }
}

}  // namespace
}  // namespace stackalign
