// SPDX-License-Identifier: Apache-2.0
// Writing the stack: the reference image (image 0 unless told) unchanged and every other image
// warped onto it, several images at a time, each output put in place whole, optionally with an
// alpha channel that marks the pixels of the output that its own frame fills.
#pragma once

#include "gain_field.h"
#include "stack_intake.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stackalign {

// Why an image has no output: its input could not be read again for the warp, or saving it failed.
struct WriteFailure {
    bool unread = false;
    std::string saving;  // saving's message, when saving failed
    bool failed() const { return unread || !saving.empty(); }
};

// Takes the full images out of the stack (reading again those it does not hold) and writes
// makeOutputName(k) for every image k, one image per call to write(k, transform), from any thread,
// so that the caller can schedule the writing with other work. finish() returns false when any
// output is missing (the other images are still written); when failures is given, it receives
// per image why it has no output (nothing failed for an image written). placed(k), when given,
// is called as soon as output k is in place under its name (from the writing thread; before
// anything else that could fail), so that the outputs written are known however the writing
// ends. The scratch directory is removed when the writer goes.
class StackWriter {
public:
    StackWriter(LoadedStack& stack, const std::vector<std::string>& names,
                std::function<void(int)> placed = nullptr);
    ~StackWriter();
    StackWriter(const StackWriter&) = delete;
    StackWriter& operator=(const StackWriter&) = delete;
    // Every output from then on is written onto the frame and at the size of image reference,
    // which is written unchanged (image 0 unless told; before any write, not while writing).
    void alignOnto(int reference);
    // Every output from then on is cut to area, a rectangle of the reference's frame (before any
    // write, not while writing).
    void cropTo(const cv::Rect& area);
    // Every output from then on carries an alpha channel, opaque where the output is interpolated
    // from its own frame alone and transparent where it reads the border reflected beyond the
    // frame's edge (columnsFromInput); the reference's output is opaque throughout (before any write).
    void markValidPixels();
    // Every output from then on has the brightness and colour of the reduced reference (the
    // reference's image reduced, as the stack's intake keeps it; before any write).
    void matchBrightnessTo(const BrightnessGrid& reference);
    void write(int k, const Transform& transform);
    bool finish(std::vector<WriteFailure>* failures = nullptr);
    // Per image, the correction applied to its output when brightness is matched: the identity
    // for image 0, a field without channels for an image not written (and for all without it).
    std::vector<GainField> brightnessCorrections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace stackalign
