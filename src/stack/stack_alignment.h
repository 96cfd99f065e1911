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
    std::optional<cv::Rect> crop;  // when asked for: the area every output was cut to; empty when
                                   // the frames share no pixel and the outputs are written whole
    std::vector<WriteFailure> writeFailures;
    std::vector<GainField> brightness;  // when matched: per image the correction its output got
                                        // (StackWriter::brightnessCorrections)
};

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
