// SPDX-License-Identifier: Apache-2.0
// Writing the stack: image 0 unchanged and every other image warped onto it, several images
// at a time, each output put in place whole.
#pragma once

#include "stack_intake.h"

#include <memory>
#include <string>
#include <vector>

namespace stackalign {

// Takes the full images out of the stack (reading again those it does not hold) and writes
// makeOutputName(k) for every image k. Failures are reported in the order of the images and
// the other images are still written; false when any output is missing. When errors is given,
// it receives per image the message reported for it, or an empty string.
bool saveStack(LoadedStack& stack, const std::vector<std::string>& names, const std::vector<Transform>& transforms,
               int threads, std::vector<std::string>* errors = nullptr);

// The same one image at a time, from any thread, for a caller that schedules the writing itself:
// write(k, transform) once per image, then finish(), which reports the failures as saveStack
// does. The scratch directory is removed when the writer goes.
class StackWriter {
public:
    StackWriter(LoadedStack& stack, const std::vector<std::string>& names);
    ~StackWriter();
    StackWriter(const StackWriter&) = delete;
    StackWriter& operator=(const StackWriter&) = delete;
    void write(int k, const Transform& transform);
    bool finish(std::vector<std::string>* errors = nullptr);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace stackalign
