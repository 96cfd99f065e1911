// SPDX-License-Identifier: Apache-2.0
// The fit of a frame's gain field to the reference: a known field found again under defocus,
// clipped highlights, detail only one frame holds, near-black shadows and a border the frame does
// not cover; with too few cells, one gain per channel or none.
#include "gain_fit.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace stackalign {
namespace {

constexpr double kSixteenBits = 65535.0;
const cv::Size kFrame(640, 480);

// A textured scene of middle levels (about 0.15 to 0.75 of full scale), as shares of full scale.
cv::Mat sceneShares(unsigned seed) {
    cv::Mat scene;
    testsupport::texturedImage(kFrame, seed).convertTo(scene, CV_32FC3, 0.6 / 255.0, 0.15);
    return scene;
}

cv::Mat sixteenBit(const cv::Mat& shares) {
    cv::Mat image;
    shares.convertTo(image, CV_16UC3, kSixteenBits);
    return image;
}

// The frame the reference becomes when its brightness is divided by field: the field is then the
// correction the fit should find.
cv::Mat dimmedBy(const cv::Mat& reference, const GainField& field) {
    cv::Mat frame = reference.clone();
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            for (int c = 0; c < 3; ++c) frame.at<cv::Vec3f>(y, x)[c] /= gainAt(field, c, {double(x), double(y)});
    return frame;
}

// Flicker, a colour cast, a tilt, vignetting and an uneven flash at once.
GainField knownField() {
    GainField field;
    field.frame = kFrame;
    field.channels = {{1.12, 0.04, -0.05, 0.06, 0.02, 0.05},
                      {0.97, -0.03, 0.04, 0.05, -0.01, 0.04},
                      {0.88, 0.02, 0.06, 0.07, 0.00, 0.03}};
    return field;
}

// The largest relative difference between two fields over the cells marked in cells (all when
// empty).
double largestDifference(const GainField& fitted, const GainField& truth, const BrightnessGrid& grid,
                         const cv::Mat& cells = {}) {
    double largest = 0.0;
    for (int row = 0; row < grid.means.rows; ++row)
        for (int col = 0; col < grid.means.cols; ++col) {
            if (!cells.empty() && cells.at<uchar>(row, col) == 0) continue;
            const cv::Point2d p = cellCentre(grid, row, col);
            for (int c = 0; c < 3; ++c)
                largest = std::max(largest, std::abs(gainAt(fitted, c, p) / gainAt(truth, c, p) - 1.0));
        }
    return largest;
}

cv::Mat allCovered(const BrightnessGrid& grid) { return cv::Mat(grid.means.size(), CV_8U, cv::Scalar(1)); }

struct FitCase {
    std::string what;
    // Changes the frame (shares, possibly beyond full scale before it is stored) and the
    // reference; returns the cells the frame covers (empty: all).
    std::function<cv::Mat(cv::Mat& frame, cv::Mat& reference, const BrightnessGrid& grid)> change;
    double within = 0.0015;  // the largest relative error of the fitted field over the cells covered
};

// Specks of one pixel, a twentieth of the left half's pixels, that the frame shows clipped: every
// cell there reads too dark by some 2%, which a field could lean towards.
cv::Mat clippedSpecks(cv::Mat& frame, cv::Mat& reference, const BrightnessGrid&) {
    cv::RNG rng(5);
    for (int i = 0; i < kFrame.area() / 40; ++i) {
        const int x = rng.uniform(0, kFrame.width / 2), y = rng.uniform(0, kFrame.height);
        reference.at<cv::Vec3f>(y, x) = cv::Vec3f(0.97f, 0.97f, 0.97f);
        frame.at<cv::Vec3f>(y, x) = cv::Vec3f(1.0f, 1.0f, 1.0f);
    }
    return {};
}

// Highlights that the frame shows clipped over a fifth of the frame.
cv::Mat clippedHighlights(cv::Mat& frame, cv::Mat& reference, const BrightnessGrid&) {
    for (const cv::Point centre : {cv::Point(150, 120), cv::Point(480, 330), cv::Point(500, 100)}) {
        cv::circle(reference, centre, 70, cv::Scalar::all(0.95), cv::FILLED);
        cv::circle(frame, centre, 70, cv::Scalar::all(1.0), cv::FILLED);
    }
    return {};
}

// Detail that only the frame holds (a reflection, something that moved) over an eighth of it.
cv::Mat detailOfItsOwn(cv::Mat& frame, cv::Mat&, const BrightnessGrid&) {
    for (const cv::Point centre : {cv::Point(100, 380), cv::Point(420, 200), cv::Point(580, 60)}) {
        cv::Mat mask(frame.size(), CV_8U, cv::Scalar(0));
        cv::circle(mask, centre, 55, cv::Scalar(255), cv::FILLED);
        cv::Mat brighter = frame * 1.4;
        brighter.copyTo(frame, mask);
    }
    return {};
}

// A shadow near black where the frame's black level lies higher.
cv::Mat nearBlack(cv::Mat& frame, cv::Mat& reference, const BrightnessGrid&) {
    const cv::Rect shadow(0, 0, kFrame.width / 4, kFrame.height);
    reference(shadow).setTo(cv::Scalar::all(0.005));
    frame(shadow).setTo(cv::Scalar::all(0.025));
    return {};
}

// A frame moved by (60, 30) that shows its reflected border, something else, where it does not
// reach.
cv::Mat movedWithItsBorder(cv::Mat& frame, cv::Mat&, const BrightnessGrid& grid) {
    frame(cv::Rect(0, 0, 60, kFrame.height)) *= 1.5;
    frame(cv::Rect(0, 0, kFrame.width, 30)) *= 0.6;
    return coveredCells(grid, cv::Matx23d(1, 0, 60, 0, 1, 30), kFrame);
}

TEST(GainFit, FindsAKnownFieldAgainWhateverTheFramesDoNotShare) {
    const FitCase cases[] = {
        {"the field alone", [](cv::Mat&, cv::Mat&, const BrightnessGrid&) { return cv::Mat(); }},
        {"a defocused frame",
         [](cv::Mat& frame, cv::Mat&, const BrightnessGrid&) {
             cv::GaussianBlur(frame, frame, cv::Size(), 6.0);
             return cv::Mat();
         },
         0.0025},
        {"clipped specks over half the frame", clippedSpecks},
        {"clipped highlights", clippedHighlights},
        {"detail of the frame's own", detailOfItsOwn},
        {"a shadow near black", nearBlack},
        {"a moved frame's border", movedWithItsBorder},
    };
    const GainField truth = knownField();
    for (const FitCase& c : cases) {
        cv::Mat reference = sceneShares(11);
        cv::Mat frame = dimmedBy(reference, truth);
        const BrightnessGrid layout = reduceForBrightness(sixteenBit(reference));
        cv::Mat covered = c.change(frame, reference, layout);
        const BrightnessGrid referenceGrid = reduceForBrightness(sixteenBit(reference));
        const BrightnessGrid frameGrid = reduceForBrightness(sixteenBit(frame));
        if (covered.empty()) covered = allCovered(frameGrid);
        const GainField fitted = fitGainField(referenceGrid, frameGrid, covered);
        EXPECT_LT(largestDifference(fitted, truth, frameGrid, covered), c.within) << c.what;
        EXPECT_LT(largestDifference(fitted, truth, frameGrid), 0.005) << c.what << ", over the whole frame";
    }
}

// An 8-bit frame is fitted as its 16-bit form is, within its levels' rounding.
TEST(GainFit, EightBitFramesFitAsSixteenBitOnes) {
    const GainField truth = knownField();
    const cv::Mat reference = sceneShares(3);
    cv::Mat frame8, reference8;
    dimmedBy(reference, truth).convertTo(frame8, CV_8UC3, 255.0);
    reference.convertTo(reference8, CV_8UC3, 255.0);
    const BrightnessGrid frameGrid = reduceForBrightness(frame8);
    const GainField fitted = fitGainField(reduceForBrightness(reference8), frameGrid, allCovered(frameGrid));
    EXPECT_LT(largestDifference(fitted, truth, frameGrid), 0.003);
}

// A few cells tell one gain per channel but no field across the frame; none tell nothing.
TEST(GainFit, FewCellsGiveOneGainPerChannelAndNoneGiveNoCorrection) {
    const cv::Mat reference = sceneShares(4);
    const BrightnessGrid referenceGrid = reduceForBrightness(sixteenBit(reference));
    const BrightnessGrid frameGrid = reduceForBrightness(sixteenBit(dimmedBy(reference, knownField())));
    cv::Mat few(frameGrid.means.size(), CV_8U, cv::Scalar(0));
    few(cv::Rect(30, 20, 5, 5)).setTo(1);
    const GainField fitted = fitGainField(referenceGrid, frameGrid, few);
    const cv::Point2d middle = cellCentre(frameGrid, 22, 32);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(fitted.channels[c][0], gainAt(knownField(), c, middle), 0.01) << c;
        for (int term = 1; term < kGainTerms; ++term) EXPECT_EQ(fitted.channels[c][term], 0.0) << c << " " << term;
    }
    few.setTo(0);
    few(cv::Rect(30, 20, 1, 3)).setTo(1);
    const GainField none = fitGainField(referenceGrid, frameGrid, few);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(none.channels[c], identityGainField(kFrame, 3).channels[c]) << c;
}

}  // namespace
}  // namespace stackalign
