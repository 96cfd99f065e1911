// SPDX-License-Identifier: Apache-2.0
// Patterns that repeat across a frame (a circuit board's pads, a weave, a compound eye, a sensor
// grid): the shifts under which the frame agrees with itself, from the autocorrelation of its
// band-passed reduced copy, and whether a pair agrees with its model displaced by them nearly as
// well as with the model itself, in which case the images alone cannot tell a whole repeat of
// the pattern from the motion.
#pragma once

#include "pair_agreement.h"

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign {

// The lattice of a repeating pattern: up to two independent shortest shifts (working pixels)
// under which the image agrees with itself clearly; none when nothing repeats.
struct RepeatLattice {
    std::vector<cv::Point2d> basis;  // shortest first
    double shortest() const;         // the length of the shortest, 0 without one
};

// Frames whose spectrum holds no strong single frequency are passed over after one transform of
// a copy reduced once more (about half a millisecond for an agreement image of 800 x 533).
RepeatLattice repeatLatticeOf(const AgreementImage& image);

// pair (working pixels) displaced by shift on the earlier image's side: the later image's pixel
// that pair puts at p lies at p + shift.
cv::Mat displacedPair(const cv::Mat& pair, cv::Point2d shift);

// How the pair's model fares against itself displaced by each shift of the lattice and by its
// opposite, the nearest whole repeats of the pattern.
struct RepeatAgreement {
    double atModel = 0.0;        // the agreement of the model
    bool displaced = false;      // displaced models were looked at (the lattice has a repeat)
    double bestDisplaced = 0.0;  // the best agreement of a displaced model
    cv::Point2d bestShift;       // its shift
    // The images agree with a displaced model nearly as well as with the model, or better: its
    // disagreement (1 - agreement) is less than kRepeatRatio times the model's, and it keeps
    // at least kRepeatShare of the model's agreement.
    bool ambiguous() const;
    // A displaced model is clearly better: the model's disagreement is more than kRepeatRatio
    // times its.
    bool displacedBetter() const;
};

// What the model's disagreement is made of tells the two apart: where it is right, only what
// the frames do not share (noise, defocus), where it is a whole repeat off, also every part of
// the scene that does not repeat. A model that is right leaves the nearest repeats disagreeing
// from 2.6 times as much (a checkerboard over 85% of generated frames, the rest ordinary
// texture) to more than 10 times; a model a whole repeat or more off leaves its own repeats, as
// far off, disagreeing 0.97 to 1.0 times as much. Where the frames share little (an agreement of
// 0.3), a displaced model that agrees with nothing still disagrees only 1.4 times as much: it
// must also keep half the model's agreement, as a pattern that carries half of what the frames
// share does.
constexpr double kRepeatRatio = 1.5;
constexpr double kRepeatShare = 0.5;

RepeatAgreement repeatAgreement(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair,
                                const RepeatLattice& lattice);

}  // namespace stackalign
