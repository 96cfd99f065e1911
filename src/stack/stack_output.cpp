// SPDX-License-Identifier: Apache-2.0
#include "stack_output.h"

#include "chaining.h"
#include "memory_costs.h"
#include "output_name.h"
#include "saving.h"
#include "saving_turns.h"
#include "scratch_directory.h"

#include <algorithm>
#include <mutex>
#include <utility>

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
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return free_.size();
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

// The part of image that area shows, sharing its pixels (the writers take rows of any stride);
// the image itself when area is empty.
cv::Mat cropped(const cv::Mat& image, const cv::Rect& area) { return area.empty() ? image : image(area); }

// At 16 bits, an image read at 8 is written with every sample times 257, so that 0 to 255
// spans 0 to 65535 and each level divides back exactly.
cv::Mat atOutputDepth(const cv::Mat& image, SampleDepth depth) {
    constexpr double kEightToSixteen = 257.0;
    if (depth != SampleDepth::Sixteen || image.depth() != CV_8U) return image;
    cv::Mat widened;
    image.convertTo(widened, CV_16U, kEightToSixteen);
    return widened;
}

// Nothing failed on success. placed is called once the output is in place. The work waits for
// its memory: its output beside its full image, and the full image's decoding when it was not
// kept. A warp output is kept for the next image, with its share of the budget, while it leaves
// room for work like this beside it.
WriteFailure writeAligned(LoadedStack& stack, const std::vector<std::string>& names, const Transform& transform,
                         const cv::Rect& crop, BufferPool& buffers, SavingTurns& turns,
                         const std::function<void(int)>& placed, int k) {
    MemoryBudget& budget = *stack.budget;
    const std::size_t writing = writingBytes(stack.referenceSize, stack.depth);
    MemoryBudget::Work work;
    const cv::Mat full = takeFullImage(stack, names[k], k, [&](const DecodingCost& cost) {
        work = budget.admit(writingBytes(cost, stack.referenceSize, stack.depth));
    });
    if (full.empty()) return {true, {}};
    if (!work.active()) work = budget.admit(writing);
    cv::Mat aligned = full;
    if (k > 0) {
        aligned = buffers.take();
        if (!aligned.empty()) budget.release(writing);  // its share is this work's now
        warpToReference(full, transform, stack.referenceSize, aligned);
    }
    const std::string name = makeOutputName(k);
    const std::string error = turns.save([&] {
        return saveImage(name, atOutputDepth(cropped(aligned, crop), stack.depth), colourProfileOf(stack, k),
                         cameraMetadataOf(stack, k));
    });
    if (error.empty() && placed) placed(k);
    budget.release(std::exchange(stack.keptBytes[k], 0));
    if (k > 0 && budget.keep(writing, work.bytes())) buffers.give(aligned);
    return {false, error};
}

}  // namespace

struct StackWriter::State {
    State(LoadedStack& s, const std::vector<std::string>& n, std::function<void(int)> p)
        : stack(s), names(n), placed(std::move(p)), failures(s.imageCount) {}
    LoadedStack& stack;
    const std::vector<std::string>& names;
    std::function<void(int)> placed;
    cv::Rect crop;
    std::vector<WriteFailure> failures;
    BufferPool buffers;
    SavingTurns turns;
    ScratchCleanup cleanup;
    ~State() { stack.budget->release(buffers.size() * writingBytes(stack.referenceSize, stack.depth)); }
};

StackWriter::StackWriter(LoadedStack& stack, const std::vector<std::string>& names, std::function<void(int)> placed)
    : state_(std::make_unique<State>(stack, names, std::move(placed))) {}

StackWriter::~StackWriter() = default;

void StackWriter::cropTo(const cv::Rect& area) { state_->crop = area; }

void StackWriter::write(int k, const Transform& transform) {
    state_->failures.at(k) =
        writeAligned(state_->stack, state_->names, transform, state_->crop, state_->buffers, state_->turns,
                     state_->placed, k);
}

bool StackWriter::finish(std::vector<WriteFailure>* failures) {
    if (failures) *failures = state_->failures;
    return std::none_of(state_->failures.begin(), state_->failures.end(),
                        [](const WriteFailure& failure) { return failure.failed(); });
}

}  // namespace stackalign
