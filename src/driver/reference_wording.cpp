// SPDX-License-Identifier: Apache-2.0
#include "reference_wording.h"

#include "console.h"
#include "environment_settings.h"

#include <cmath>

namespace stackalign {

namespace {

// Rounds to the nearest whole percent, halves away from zero: a share of 0.875 becomes 87.5 and
// reads "88%".
std::string percent(double share) { return std::to_string(std::lround(share * 100.0)) + "%"; }

std::string autoReason(const ReferenceGrounds& grounds, int reference, int frames) {
    // Tested first, since the wording below would otherwise speak of a group of 0 frames.
    if (grounds.linked == 0) return "no confirmed pair links any two frames: the first frame";
    // The total is added only when some frames fall outside the group: 12 linked of 14 gives "(of
    // 14)", 14 of 14 gives nothing.
    const std::string group = "the " + std::to_string(grounds.linked) + " frames that confirmed pairs link together" +
                              (grounds.linked < frames ? " (of " + std::to_string(frames) + ")" : "");
    if (reference == grounds.middle) return "the middle of " + group;
    // The middle frame was passed over here, so its own share of the detail is given as the
    // reason.
    return "the frame nearest the middle of " + group + " with at least " + percent(kSharpShare) +
           " of the detail of the sharpest of them: the middle one, frame " + std::to_string(grounds.middle) +
           ", has " + percent(grounds.middleDetailShare);
}

}  // namespace

std::string referenceReason(const ReferenceGrounds& grounds, int reference, int frames) {
    using Rule = ReferenceSetting::Rule;
    const std::string read = std::to_string(frames) + " frames read";
    switch (grounds.rule) {
    case Rule::First: return "the first frame";
    case Rule::Middle: return "the middle of the " + read;
    case Rule::Last: return "the last of the " + read;
    case Rule::Frame:
        // Frames count from 0, so with 10 read, 9 is the last that can be named.
        // referenceNotReadWarning tests the same bound, which keeps reason and warning in step.
        if (grounds.named >= frames) return "the last of the " + read + ", frame " + std::to_string(grounds.named) +
                                           " being left out";
        return "frame " + std::to_string(grounds.named) + ", as " + kReferenceVariable + " names it";
    case Rule::Auto: return autoReason(grounds, reference, frames);
    }
    return {};
}

std::string referenceNotReadWarning(const ReferenceGrounds& grounds, int frames, const std::string& referenceName) {
    if (grounds.rule != ReferenceSetting::Rule::Frame || grounds.named < frames) return {};
    return std::string(kReferenceVariable) + " names frame " + std::to_string(grounds.named) +
           ", which is left out: the outputs are aligned to the last frame read, " + quoted(referenceName);
}

std::string referenceRangeError(const ReferenceSetting& setting, int images) {
    // Compares with the images given, whereas referenceNotReadWarning compares with the frames
    // read. With 14 images, 13 passes and 14 yields the error "(frames 0 to 13)".
    if (setting.rule != ReferenceSetting::Rule::Frame || setting.frame < images) return {};
    return std::string(kReferenceVariable) + " names frame " + std::to_string(setting.frame) + ", beyond the " +
           std::to_string(images) + " images given (frames 0 to " + std::to_string(images - 1) + ")";
}

}  // namespace stackalign
