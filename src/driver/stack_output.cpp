// SPDX-License-Identifier: Apache-2.0
#include "stack_output.h"

#include "chaining.h"
#include "console.h"
#include "output_name.h"
#include "parallel.h"
#include "saving.h"
#include "scratch_directory.h"

#include <mutex>

namespace stackalign {

namespace {

// Warp outputs passed from one image to the next: a fresh image-sized buffer costs more to
// touch for the first time than the warp itself.
class BufferPool {
public:
    cv::Mat take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        cv::Mat buffer = free_.back();
        free_.pop_back();
        return buffer;
    }
    void give(const cv::Mat& buffer) {
        std::lock_guard lock(mutex_);
        free_.push_back(buffer);
    }

private:
    std::mutex mutex_;
    std::vector<cv::Mat> free_;
};

// Whatever way writing ends, the scratch directory goes with it.
struct ScratchCleanup {
    ScratchCleanup() = default;
    ~ScratchCleanup() { removeScratchDirectory(); }
    ScratchCleanup(const ScratchCleanup&) = delete;
    ScratchCleanup& operator=(const ScratchCleanup&) = delete;
};

// Empty on success, otherwise the message for the image of index k.
std::string writeAligned(LoadedStack& stack, const std::vector<std::string>& names, const Transform& transform,
                         BufferPool& buffers, int k) {
    const cv::Mat full = takeFullImage(stack, names[k], k);
    if (full.empty()) return "cannot read image " + quoted(names[k]) + " again to warp it";
    cv::Mat aligned = full;
    if (k > 0) {
        aligned = buffers.take();
        warpToReference(full, transform, stack.referenceSize, aligned);
    }
    const std::string name = makeOutputName(k);
    const std::string error = saveImage(name, aligned, colourProfileOf(stack, k));
    if (k > 0) buffers.give(aligned);
    return error.empty() ? "" : "cannot write " + quoted(name) + ": " + error;
}

}  // namespace

bool saveStack(LoadedStack& stack, const std::vector<std::string>& names, const std::vector<Transform>& transforms,
               int threads, std::vector<std::string>* reported) {
    std::vector<std::string> errors(stack.imageCount);
    BufferPool buffers;
    const ScratchCleanup cleanup;
    startProgress("writing", stack.imageCount);
    parallelFor(stack.imageCount, threads, [&](int k) {
        errors[k] = writeAligned(stack, names, transforms.at(k), buffers, k);
        advanceProgress();
    });
    bool allWritten = true;
    for (const std::string& error : errors) {
        if (error.empty()) continue;
        reportError(error);
        allWritten = false;
    }
    if (reported) *reported = std::move(errors);
    return allWritten;
}


}  // namespace stackalign
