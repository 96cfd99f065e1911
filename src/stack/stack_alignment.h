// SPDX-License-Identifier: Apache-2.0
// The stack aligned once it is read and its neighbours matched: every pair estimated, the frames
// placed and every image written, the writing begun as soon as the last pair is in. What happened
// is returned; the caller hears of each step as it comes.
#pragma once

#include "stack_intake.h"
#include "stack_output.h"
#include "stack_placement.h"
#include "types.h"

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stackalign {

struct AlignmentSettings {
    MotionModel motion = MotionModel::ScaleShift;
    std::optional<unsigned> samplingSeed;
    int threads = 1;
    bool cropToCommonArea = false;  // every output cut to the area that every aligned frame covers
    ReferenceSetting reference;     // the frame every other is aligned onto
    bool validAlpha = false;        // every output with an alpha channel: opaque where it shows its frame
    bool matchBrightness = false;   // every output's brightness and colour matched to the reference's
};

struct AlignedStack {
    bool written = true;  // every output was written
    PlacedStack placed;
    // When asked for: the area that the frames placed by confirmed pairs all cover, which every
    // output was cut to where cropApplies (empty when they share no pixel); elsewhere the outputs
    // are written whole.
    std::optional<cv::Rect> crop;
    std::vector<WriteFailure> writeFailures;
    std::vector<GainField> brightness;  // when matched: per image the correction its output got
                                        // (StackWriter::brightnessCorrections)
};

// Below this share of the reference's area, the area that the frames cover in common is no
// crop: a focus stack's frames share nearly all of it (a change of magnification of 16% along the
// stack leaves three quarters, a drift of a tenth of the width nine tenths), and frames that share
// less moved beyond what a stack does; cut to it, every output would lose most of what it shows.
constexpr double kLeastCropShare = 0.25;

// Whether the outputs are cut to area, the common area in the frame of a reference of that size.
bool cropApplies(const cv::Rect& area, cv::Size reference);

// What the caller hears of the alignment as it goes; each may be empty.
struct AlignmentEvents {
    std::function<void()> neighbourEstimated;         // a neighbour pair is in (from any thread)
    std::function<void(const AlignedStack&)> placed;  // once: every pair is in, the frames placed and
                                                      // the crop decided; before the first output
    std::function<void(int)> outputPlaced;            // output k is in place under its name
    std::function<void()> written;                    // an image written, or failed (from any thread)
};

// Estimates every pair and places the frames, then writes every image, starting as soon as the
// last pair is in.
AlignedStack estimateAndWrite(const std::vector<MatchList>& matches, const std::vector<MatchList>& similar,
                              LoadedStack& stack, const std::vector<std::string>& names,
                              const AlignmentSettings& alignment, const AlignmentEvents& events);

}  // namespace stackalign
