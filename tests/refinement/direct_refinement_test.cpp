// SPDX-License-Identifier: Apache-2.0
#include "chaining.h"
#include "direct_refinement.h"
#include "focus_stack_generator.h"
#include "generated_pairs.h"
#include "pair_transforms.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace stackalign {
namespace {

class DirectRefinement : public testing::Test {
protected:
    static void SetUpTestSuite() {
        synth::FocusStackSettings settings;
        settings.width = 640;
        settings.height = 480;
        settings.frames = 3;
        settings.magnificationPerFrame = 0.004;
        settings.shiftJitter = 1.5;
        stack_ = new synth::FocusStack(synth::generateFocusStack(settings));
    }
    static void TearDownTestSuite() { delete stack_; }
    static synth::FocusStack* stack_;
};
synth::FocusStack* DirectRefinement::stack_ = nullptr;

TEST_F(DirectRefinement, ReachesTheTruePairFromNearbyStarts) {
    const cv::Mat earlier = refinementImage(stack_->frames[1]);
    const cv::Mat later = refinementImage(stack_->frames[2]);
    const cv::Mat truth = testsupport::truePair(stack_->truths[1], stack_->truths[2]);
    const struct {
        double ds, dtx, dty;
    } offsets[] = {{0, 0, 0}, {3e-4, 0.4, -0.3}, {-5e-4, -0.8, 0.6}, {0, 1.5, 1.5}};
    for (const auto& o : offsets) {
        const cv::Mat start = pairTransform(truth.at<float>(0, 0) + o.ds, truth.at<float>(0, 2) + o.dtx,
                                            truth.at<float>(1, 2) + o.dty);
        const cv::Mat refined = refineScaleShift(earlier, later, start);
        ASSERT_FALSE(refined.empty()) << o.dtx;
        EXPECT_LT(cornerDistance(refined, truth, later.size()), 0.03) << o.ds << " " << o.dtx << " " << o.dty;
    }
}

// The run hands over its 8-bit grey working images as they are; they are smoothed into 16 bits,
// single-precision ones in single precision, and the reduced levels differ only by rounding to
// 1/256 of a grey level, so both forms reach the same answer.
TEST_F(DirectRefinement, GreyBytesAndSinglePrecisionReachTheSameAnswer) {
    cv::Mat earlier, later;
    cv::cvtColor(stack_->frames[1], earlier, cv::COLOR_BGR2GRAY);
    cv::cvtColor(stack_->frames[2], later, cv::COLOR_BGR2GRAY);
    const cv::Mat truth = testsupport::truePair(stack_->truths[1], stack_->truths[2]);
    const cv::Mat start = pairTransform(truth.at<float>(0, 0) + 3e-4, truth.at<float>(0, 2) + 0.8,
                                        truth.at<float>(1, 2) - 0.6);
    for (const MotionModel motion : {MotionModel::ScaleShift, MotionModel::Similarity}) {
        const cv::Mat fromBytes = refinePair(motion, earlier, later, start);
        const cv::Mat fromFloats = refinePair(motion, refinementImage(earlier), refinementImage(later), start);
        ASSERT_FALSE(fromBytes.empty());
        ASSERT_FALSE(fromFloats.empty());
        EXPECT_LT(cornerDistance(fromBytes, fromFloats, later.size()), 0.005);
        EXPECT_LT(cornerDistance(fromBytes, truth, later.size()), 0.03);
    }
}

// The gain and offset between the frames are fitted on every iteration, from sums taken about the
// template's mean: in dim or flat frames, bright ones too, whose brightness differs, the pair
// still lands on the truth.
TEST_F(DirectRefinement, ReachesTheTruePairOfFlatFramesWhoseBrightnessDiffers) {
    const cv::Mat truth = testsupport::truePair(stack_->truths[1], stack_->truths[2]);
    const cv::Mat start = pairTransform(truth.at<float>(0, 0) + 3e-4, truth.at<float>(0, 2) + 0.8,
                                        truth.at<float>(1, 2) - 0.6);
    const struct {
        double gain, offset;
    } looks[] = {{0.03, 240.0}, {0.03, 3.0}, {0.5, 100.0}};
    for (const auto& look : looks) {
        cv::Mat earlier, later;
        refinementImage(stack_->frames[1]).convertTo(earlier, CV_32F, look.gain, look.offset);
        refinementImage(stack_->frames[2]).convertTo(later, CV_32F, 1.1 * look.gain, 0.9 * look.offset);
        const cv::Mat refined = refineScaleShift(earlier, later, start);
        ASSERT_FALSE(refined.empty()) << look.gain << " " << look.offset;
        EXPECT_LT(cornerDistance(refined, truth, later.size()), 0.03) << look.gain << " " << look.offset;
    }
}

// A frame moved by resampling holds reflected content along the edges it moved away from; the
// content there moves the opposite way. The pair must follow the move exactly all the same:
// unsmoothed and fully weighted, a strip of 6 to 16 pixels moved this pair's optimum by 0.007 px
// (now by under 0.001).
TEST_F(DirectRefinement, FollowsAFrameMovedWithReflectedEdges) {
    cv::Mat earlier, later;
    cv::cvtColor(stack_->frames[1], earlier, cv::COLOR_BGR2GRAY);
    cv::cvtColor(stack_->frames[2], later, cv::COLOR_BGR2GRAY);
    const cv::Mat plain = refineScaleShift(earlier, later, testsupport::truePair(stack_->truths[1], stack_->truths[2]));
    ASSERT_FALSE(plain.empty());
    for (const double shift : {6.0, 16.0}) {
        cv::Mat moved;
        cv::warpAffine(later, moved, cv::Matx23d(1, 0, shift, 0, 1, -shift), later.size(), cv::INTER_LINEAR,
                       cv::BORDER_REFLECT_101);
        // The moved frame's pixel q is the later frame's pixel q - (shift, -shift).
        const cv::Mat expected = pairTransform(plain.at<float>(0, 0), plain.at<float>(0, 2) - plain.at<float>(0, 0) * shift,
                                               plain.at<float>(1, 2) + plain.at<float>(0, 0) * shift);
        const cv::Mat refined = refineScaleShift(earlier, moved, expected);
        ASSERT_FALSE(refined.empty()) << shift;
        EXPECT_LT(cornerDistance(refined, expected, later.size()), 0.003) << shift;
    }
}

// Content that enters the later frame at its edges moves otherwise than the rest (here a strip
// of 8 pixels along the left and top edges, magnified 2% more and shifted by 9 and 7 pixels).
// The weights taper off towards those edges, so the pair stays within 0.03 px of the one
// without the strip; weighted fully, it moved by 0.06 px.
TEST_F(DirectRefinement, ContentEnteringAtTheEdgesHardlyMovesThePair) {
    constexpr int kStrip = 8;
    cv::Mat earlier, later;
    cv::cvtColor(stack_->frames[1], earlier, cv::COLOR_BGR2GRAY);
    cv::cvtColor(stack_->frames[2], later, cv::COLOR_BGR2GRAY);
    const cv::Mat plain = refineScaleShift(earlier, later, testsupport::truePair(stack_->truths[1], stack_->truths[2]));
    ASSERT_FALSE(plain.empty());
    cv::Mat otherwise, entered = later.clone();
    cv::warpAffine(later, otherwise, cv::Matx23d(1.02, 0, -9, 0, 1.02, 7), later.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT_101);
    for (const cv::Rect strip : {cv::Rect(0, 0, kStrip, later.rows), cv::Rect(0, 0, later.cols, kStrip)})
        otherwise(strip).copyTo(entered(strip));
    const cv::Mat refined = refineScaleShift(earlier, entered, plain);
    ASSERT_FALSE(refined.empty());
    EXPECT_LT(cornerDistance(refined, plain, later.size()), 0.03);
}

// The model of `motion` closest to the affine map over a frame of this size: least squares over
// a grid of its pixels.
cv::Mat closestOverFrame(const cv::Matx23d& map, cv::Size frame, MotionModel motion) {
    const bool turns = motion == MotionModel::Similarity;
    cv::Mat rows, targets;
    for (int y = 0; y < frame.height; y += 8)
        for (int x = 0; x < frame.width; x += 8) {
            const double px = map(0, 0) * x + map(0, 1) * y + map(0, 2), py = map(1, 0) * x + map(1, 1) * y + map(1, 2);
            // p = (a x - b y + tx, b x + a y + ty); without a turn, b = 0.
            rows.push_back(cv::Mat(cv::Matx14d(x, turns ? -y : 0.0, 1, 0)).reshape(1, 1));
            rows.push_back(cv::Mat(cv::Matx14d(y, turns ? x : 0.0, 0, 1)).reshape(1, 1));
            targets.push_back(px);
            targets.push_back(py);
        }
    cv::Mat fit;  // without a turn, b's column is zero and its least-norm value 0
    cv::solve(rows, targets, fit, cv::DECOMP_SVD);
    return similarityTransform(fit.at<double>(0), turns ? fit.at<double>(1) : 0.0, fit.at<double>(2), fit.at<double>(3));
}

// Where the motion is not a scale and a shift (photographed scenes at different depths stretch
// one axis more than the other, or shear it), the pair is the model closest to the motion over
// the whole frame, whatever the layout of the content. Here the texture lies in a band across
// the middle rows, which tells the vertical stretch only over a short lever: a fit of a scale
// and shift (or a similarity) to the band itself takes mostly the horizontal stretch, 0.8 px away
// at the corners; the model closest over the frame comes out within 0.08 px.
TEST_F(DirectRefinement, TakesTheModelClosestOverTheFrameToAMotionThatStretchesOneAxisMore) {
    cv::Mat earlier = refinementImage(stack_->frames[1]);
    const cv::Size size = earlier.size();
    cv::Mat band(size, CV_32F, cv::Scalar(0));
    band.rowRange(size.height / 2 - 50, size.height / 2 + 50).setTo(1);
    cv::GaussianBlur(band, band, cv::Size(), 8.0);
    earlier = earlier.mul(band) + (1 - band) * cv::mean(earlier)[0];
    const double cx = (size.width - 1) * 0.5, cy = (size.height - 1) * 0.5;
    const struct {
        MotionModel motion;
        double turn;
    } cases[] = {{MotionModel::ScaleShift, 0.0}, {MotionModel::Similarity, 0.002}};
    for (const auto& c : cases) {
        // Later pixel q shows earlier pixel A q + t: stretched by 1.004 across, 0.998 down, turned by c.turn.
        const cv::Matx22d a(1.004, -c.turn, c.turn, 0.998);
        const cv::Vec2d t = cv::Vec2d(cx + 1.2, cy - 0.7) - a * cv::Vec2d(cx, cy);
        const cv::Matx23d map(a(0, 0), a(0, 1), t[0], a(1, 0), a(1, 1), t[1]);
        cv::Mat later;
        cv::warpAffine(earlier, later, map, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
        const cv::Mat expected = closestOverFrame(map, size, c.motion);
        const cv::Mat start = pairTransform(1.0, 1.2, -0.7);
        const cv::Mat refined = refinePair(c.motion, earlier, later, start);
        ASSERT_FALSE(refined.empty()) << c.turn;
        EXPECT_LT(cornerDistance(refined, expected, size), 0.15) << c.turn;
    }
}

// Detail down to a period of about 10 pixels, in grey levels, evaluated exactly anywhere.
double finePattern(double x, double y) {
    return 128.0 + 40.0 * std::sin(0.17 * x + 0.025 * y) + 40.0 * std::sin(0.27 * y + 0.03 * x + 1.0) +
           20.0 * std::sin(0.6 * x - 0.37 * y + 2.0);
}

// The pattern as a frame whose pixel q shows the pattern's point s q + t.
cv::Mat patternFrame(cv::Size size, double s = 1.0, double tx = 0.0, double ty = 0.0) {
    cv::Mat frame(size, CV_32F);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) frame.at<float>(y, x) = static_cast<float>(finePattern(s * x + tx, s * y + ty));
    return frame;
}

// Pairs drawn from the pattern itself, so that the later frame shows the earlier one exactly
// moved, with no resampling: the pair must land on the truth wherever between pixels the
// samples fall. Resampled bilinearly, the fit moved this detail by a few thousandths of a pixel
// by where between pixels it fell (0.0017 to 0.005 px at the corners here; now under 0.00013).
TEST(DirectRefinementOfExactPairs, LandsOnTheTruthWhereverBetweenPixelsTheSamplesFall) {
    const cv::Size size(480, 360);
    const cv::Mat earlier = patternFrame(size);
    const struct {
        double s, tx, ty;
    } pairs[] = {{1.0, 3.25, -1.75}, {1.0, -2.4, 0.6}, {1.001, 2.4, 0.3}, {0.997, -1.6, 2.2}};
    for (const auto& p : pairs) {
        // Later pixel q shows earlier pixel s q + t.
        const cv::Mat later = patternFrame(size, p.s, p.tx, p.ty);
        const cv::Mat truth = pairTransform(p.s, p.tx, p.ty);
        const cv::Mat refined = refineScaleShift(earlier, later, truth);
        ASSERT_FALSE(refined.empty()) << p.s << " " << p.tx;
        EXPECT_LT(cornerDistance(refined, truth, size), 5e-4) << p.s << " " << p.tx << " " << p.ty;
    }
}

// A shift alone keeps the scale at 1 whatever the start's, and lands on the truth of a pair that
// only shifts; of a pair that also scales, on the shift closest to it over the frame (the motion
// of its centre), wherever the detail lies. The coarser levels keep the scale too: one that
// followed the 2% here would put the corners 13 px from the start, far beyond the reach.
TEST(DirectRefinementOfExactPairs, AShiftAloneKeepsTheScaleAtOneAndLandsOnTheClosestShift) {
    const cv::Size size(1000, 800);  // three levels
    const double cx = (size.width - 1) * 0.5, cy = (size.height - 1) * 0.5;
    const cv::Mat earlier = patternFrame(size);
    const struct {
        double s, tx, ty;
    } pairs[] = {{1.0, 3.25, -1.75}, {1.0, -2.4, 0.6}, {1.002, 1.4, 0.3}, {1.02, -0.6, 1.1}};
    for (const auto& p : pairs) {
        const cv::Mat later = patternFrame(size, p.s, p.tx, p.ty);
        const cv::Mat closest = pairTransform(1.0, (p.s - 1.0) * cx + p.tx, (p.s - 1.0) * cy + p.ty);
        // A start that scales as well, its centre half a pixel off.
        const cv::Mat start = pairTransform(1.003, closest.at<float>(0, 2) + 0.5 - 0.003 * cx,
                                            closest.at<float>(1, 2) - 0.4 - 0.003 * cy);
        const cv::Mat refined = refinePair(MotionModel::Shift, earlier, later, start);
        ASSERT_FALSE(refined.empty()) << p.s << " " << p.tx;
        EXPECT_EQ(cv::norm(refined.colRange(0, 2), cv::Mat::eye(2, 2, CV_32F), cv::NORM_INF), 0.0) << p.s;
        EXPECT_LT(cornerDistance(refined, closest, size), 5e-4) << p.s << " " << p.tx << " " << p.ty;
    }
}

// A block of other detail burnt into both frames at the same pixels (a date stamp, a scale bar)
// stands still while the scene moves, and pulls the pair towards no motion (by 0.07 to 0.12 px
// here); with a mask that leaves it out in both frames, the pair lands on the scene's motion as
// if the block were not there, on every level and for every model. The frames move by more than
// the mask's margin: template pixels beside the block read the earlier frame's block unless its
// own mask leaves them out (0.0005 to 0.0006 px off then, 0.0001 to 0.0002 with it).
TEST(DirectRefinementOfExactPairs, AMaskLeavesOutDetailThatStandsStill) {
    const cv::Size size(1000, 800);  // three levels
    const cv::Rect block(300, 300, 360, 200);
    const auto stamped = [&](cv::Mat frame) {
        cv::Mat still = patternFrame(block.size(), 1.7, 11.0, 5.0);
        still.copyTo(frame(block));
        return frame;
    };
    cv::Mat mask(size, CV_8U, cv::Scalar(255));
    mask(block).setTo(0);
    const cv::Mat earlier = stamped(patternFrame(size));
    for (const MotionModel motion : {MotionModel::ScaleShift, MotionModel::Similarity, MotionModel::Shift}) {
        const double s = motion == MotionModel::Shift ? 1.0 : 1.002;
        const cv::Mat later = stamped(patternFrame(size, s, -6.6, -5.9));
        const cv::Mat truth = pairTransform(s, -6.6, -5.9);
        const cv::Mat start = pairTransform(1.0, -6.0, -5.5);
        const cv::Mat plain = refinePair(motion, refinementPyramid(earlier), refinementPyramid(later), start);
        const cv::Mat masked =
            refinePair(motion, refinementPyramid(earlier, mask), refinementPyramid(later, mask), start);
        ASSERT_FALSE(plain.empty());
        ASSERT_FALSE(masked.empty());
        EXPECT_GT(cornerDistance(plain, truth, size), 0.03) << "the block pulls " << static_cast<int>(motion);
        EXPECT_LT(cornerDistance(masked, truth, size), 3e-4) << static_cast<int>(motion);
        // Started at the truth, the coarser levels (where the block pulls further) stay within a
        // tenth of a pixel of it, the finest within 0.05, as a skip pair's narrower reach asks.
        const RefinementReach closeBy{kNearReach.maxLevels, kNearReach.coarsestSide, 0.05, 64, true};
        const cv::Mat kept = refinePair(motion, refinementPyramid(earlier, mask), refinementPyramid(later, mask), truth,
                                        closeBy);
        EXPECT_FALSE(kept.empty()) << static_cast<int>(motion);
    }
}

// Where most of the frame is flat, most residuals vanish, and the robust limit must still let
// the textured part count: here the pattern fills, fading out smoothly, a patch of a fifth of
// the scene, and the scene elsewhere is flat.
TEST(DirectRefinementOfExactPairs, LandsOnTheTruthWhenMostOfTheFrameIsFlat) {
    const auto fade = [](double u, double from, double to) {
        if (u <= from || u >= to) return 0.0;
        const double s = std::sin(M_PI * (u - from) / (to - from));
        return s * s;
    };
    const auto scene = [&](double x, double y) {
        return 128.0 + fade(x, 140, 350) * fade(y, 90, 260) * (finePattern(x, y) - 128.0);
    };
    const cv::Size size(480, 360);
    const double s = 1.002, tx = 0.3, ty = -0.4;
    cv::Mat earlier(size, CV_32F), later(size, CV_32F);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            earlier.at<float>(y, x) = static_cast<float>(scene(x, y));
            later.at<float>(y, x) = static_cast<float>(scene(s * x + tx, s * y + ty));
        }
    const cv::Mat truth = pairTransform(s, tx, ty);
    const cv::Mat refined = refineScaleShift(earlier, later, pairTransform(1.0, 0.0, 0.0));
    ASSERT_FALSE(refined.empty());
    EXPECT_LT(cornerDistance(refined, truth, size), 0.003);  // 0.0007; 0.011 with no lower bound on the limit
}

TEST_F(DirectRefinement, GivesNothingWithoutTexture) {
    const cv::Mat flat(480, 640, CV_32F, cv::Scalar(100));
    EXPECT_TRUE(refineScaleShift(flat, flat, pairTransform(1, 0, 0)).empty());
    EXPECT_TRUE(refineScaleShift(refinementImage(stack_->frames[0]), flat, pairTransform(1, 0, 0)).empty());
}

TEST_F(DirectRefinement, GivesNothingWhenTheStartLeavesTooLittleOverlap) {
    const cv::Mat image = refinementImage(stack_->frames[0]);
    EXPECT_TRUE(refineScaleShift(image, image, pairTransform(1, 500, 0)).empty());
}

// Between frames focused at different depths, and in noisy ones, the later frame's gradients
// hold detail that the earlier one lacks: a pair like that (the earlier frame blurred, the later
// one noisy), refined on the full-size level alone from a start 0.7 px off, must still reach the
// optimum (where a start at the truth ends) within the iterations it is given. The noise puts
// that optimum a few hundredths of a pixel off the truth.
TEST_F(DirectRefinement, ConvergesWhenTheLaterFrameHoldsDetailTheEarlierOneLacks) {
    cv::Mat earlier, noise(stack_->frames[2].size(), CV_32F);
    cv::GaussianBlur(refinementImage(stack_->frames[1]), earlier, cv::Size(), 2.0);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0, 20);
    const cv::Mat later = refinementImage(stack_->frames[2]) + noise;
    const cv::Mat truth = testsupport::truePair(stack_->truths[1], stack_->truths[2]);
    const cv::Mat start = pairTransform(truth.at<float>(0, 0) + 2e-4, truth.at<float>(0, 2) + 0.6,
                                        truth.at<float>(1, 2) - 0.4);
    const RefinementReach fullSizeOnly{1, 1, 3.0};
    for (const MotionModel motion : {MotionModel::ScaleShift, MotionModel::Similarity}) {
        const cv::Mat refined = refinePair(motion, earlier, later, start, fullSizeOnly);
        const cv::Mat optimum = refinePair(motion, earlier, later, truth, fullSizeOnly);
        ASSERT_FALSE(refined.empty());
        ASSERT_FALSE(optimum.empty());
        EXPECT_LT(cornerDistance(refined, optimum, later.size()), 0.005) << static_cast<int>(motion);
        EXPECT_LT(cornerDistance(optimum, truth, later.size()), 0.05) << static_cast<int>(motion);
    }
}

// A start within the reach refines to the pair; one a little beyond it still converges, and its
// optimum is handed back beside an empty pair; one so far off that a coarse level already lands
// far beyond the reach gives neither.
TEST_F(DirectRefinement, TellsAnOptimumBeyondTheReachFromAFailure) {
    const RefinementPyramid earlier = refinementPyramid(refinementImage(stack_->frames[1]));
    const RefinementPyramid later = refinementPyramid(refinementImage(stack_->frames[2]));
    const cv::Mat truth = testsupport::truePair(stack_->truths[1], stack_->truths[2]);
    const struct {
        double shift;
        bool within, beyond;
    } cases[] = {{1.0, true, false}, {4.5, false, true}, {40.0, false, false}};
    for (const MotionModel motion : {MotionModel::ScaleShift, MotionModel::Similarity})
        for (const auto& c : cases) {
            const cv::Mat start = pairTransform(truth.at<float>(0, 0), truth.at<float>(0, 2) + c.shift,
                                                truth.at<float>(1, 2));
            const ReachedRefinement r = refinePairAnywhere(motion, earlier, later, start);
            const std::string what = std::to_string(c.shift) + (motion == MotionModel::Similarity ? " turned" : "");
            ASSERT_EQ(!r.pair.empty(), c.within) << what;
            ASSERT_EQ(!r.beyondReach.empty(), c.beyond) << what;
            const cv::Mat& found = c.within ? r.pair : r.beyondReach;
            if (!found.empty()) {
                EXPECT_LT(cornerDistance(found, truth, later.size()), 0.03) << what;
            }
            if (c.within) {
                const cv::Mat plain = motion == MotionModel::Similarity ? refineSimilarity(earlier, later, start)
                                                                        : refineScaleShift(earlier, later, start);
                EXPECT_EQ(cv::norm(r.pair, plain, cv::NORM_INF), 0.0) << what;
            }
        }
}

// frames[2] turned by a known angle about its centre, and its true pair with frames[1].
struct TurnedPair {
    cv::Mat earlier, later, truth;
};

TurnedPair turnedPair(const synth::FocusStack& stack, double degrees) {
    cv::Matx23d turn;
    const cv::Mat later = refinementImage(testsupport::turnedFrame(stack.frames[2], degrees, turn));
    return {refinementImage(stack.frames[1]), later,
            testsupport::afterTurn(testsupport::truePair(stack.truths[1], stack.truths[2]), turn)};
}

// Started from the scale and shift of the truth, without the turn: near reach while the turn
// moves the corners by less than its 3 pixels, wide reach beyond.
TEST_F(DirectRefinement, SimilarityRecoversAKnownSmallTurnFromAStartWithoutIt) {
    const struct {
        double degrees;
        RefinementReach reach;
    } cases[] = {{0.2, kNearReach}, {-0.3, kNearReach}, {0.5, kWideReach}, {-1.0, kWideReach}};
    const cv::Mat unturned = testsupport::truePair(stack_->truths[1], stack_->truths[2]);
    for (const auto& c : cases) {
        const TurnedPair pair = turnedPair(*stack_, c.degrees);
        ASSERT_GT(std::abs(pair.truth.at<float>(1, 0)), 0.003) << c.degrees;
        const cv::Mat refined = refineSimilarity(pair.earlier, pair.later, unturned, c.reach);
        ASSERT_FALSE(refined.empty()) << c.degrees;
        EXPECT_EQ(refined.at<float>(0, 1), -refined.at<float>(1, 0));
        EXPECT_EQ(refined.at<float>(0, 0), refined.at<float>(1, 1));
        EXPECT_LT(cornerDistance(refined, pair.truth, pair.later.size()), 0.03) << c.degrees;
    }
}

// What a caller measuring the turn of a confirmed scale-and-shift pair relies on: a pair that
// did not turn comes out unturned, at the scale-and-shift refinement's answer.
TEST_F(DirectRefinement, SimilarityOfAnUnturnedPairTurnsByNothing) {
    const cv::Mat earlier = refinementImage(stack_->frames[1]);
    const cv::Mat later = refinementImage(stack_->frames[2]);
    const cv::Mat truth = testsupport::truePair(stack_->truths[1], stack_->truths[2]);
    const cv::Mat start = pairTransform(truth.at<float>(0, 0) + 3e-4, truth.at<float>(0, 2) + 0.4, truth.at<float>(1, 2) - 0.3);
    const cv::Mat refined = refineSimilarity(earlier, later, start);
    ASSERT_FALSE(refined.empty());
    EXPECT_LT(std::abs(std::atan2(refined.at<float>(1, 0), refined.at<float>(0, 0))), 3e-5);  // 0.002 degrees
    EXPECT_LT(cornerDistance(refined, refineScaleShift(earlier, later, start), later.size()), 0.02);
}

TEST_F(DirectRefinement, SimilarityGivesNothingWithoutTextureOrOverlap) {
    const cv::Mat flat(480, 640, CV_32F, cv::Scalar(100));
    const cv::Mat image = refinementImage(stack_->frames[0]);
    EXPECT_TRUE(refineSimilarity(flat, flat, similarityTransform(1, 0.01, 0, 0)).empty());
    EXPECT_TRUE(refineSimilarity(image, flat, similarityTransform(1, 0.01, 0, 0)).empty());
    EXPECT_TRUE(refineSimilarity(image, image, similarityTransform(1, 0.01, 500, 0)).empty());
}

TEST(AlignPixelCentres, MakesTheWorkingPairExactInFullImagePixels) {
    // Full-image pair p = s q + t; the working images are the full images resized by `scale`,
    // where working pixel x sits at (x + 0.5) / scale - 0.5.
    const double s = 1.004, t = 3.0;
    for (const double scale : {1.0, 0.5, 0.25}) {
        const double workingShift = scale * t + 0.5 * (s - 1.0) * (1.0 - scale);
        const cv::Mat working = pairTransform(s, workingShift, workingShift);
        const cv::Mat full = composeTransform(alignPixelCentres(working, static_cast<float>(scale)),
                                              identityTransform(), static_cast<float>(scale));
        EXPECT_NEAR(full.at<float>(0, 2), t, 1e-5) << scale;
        EXPECT_NEAR(full.at<float>(1, 2), t, 1e-5) << scale;
        EXPECT_FLOAT_EQ(full.at<float>(0, 0), static_cast<float>(s));
    }
}

}  // namespace
}  // namespace stackalign
