// SPDX-License-Identifier: Apache-2.0
#include "stack_output.h"

#include "chaining.h"
#include "covered_area.h"
#include "gain_fit.h"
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

// Where the outputs go and what they are written with beyond their pixels: the reference's
// frame, cut to crop (empty: whole), with an alpha channel or without, their brightness matched
// to the reduced reference or not.
struct OutputFrame {
    int reference = 0;
    cv::Rect crop;
    bool alpha = false;
    const BrightnessGrid* brightnessReference = nullptr;  // when brightness is matched
};

// The opaque columns of image k's output, cut to the frame's crop when it is not empty.
OpaqueColumns opaqueColumns(const LoadedStack& stack, const Transform& transform, cv::Size inputSize,
                            const OutputFrame& frame, int k) {
    const cv::Size size = stack.fullSizes.at(frame.reference);
    const cv::Rect& area = frame.crop;
    OpaqueColumns columns = k == frame.reference ? OpaqueColumns(size.height, cv::Range(0, size.width))
                                                 : columnsFromInput(transform, inputSize, size);
    if (area.empty()) return columns;
    OpaqueColumns inArea;
    for (int y = area.y; y < area.y + area.height; ++y) {
        const cv::Range row = columns[y];
        const int start = std::max(row.start, area.x), end = std::min(row.end, area.x + area.width);
        inArea.emplace_back(start < end ? cv::Range(start - area.x, end - area.x) : cv::Range(0, 0));
    }
    return inArea;
}

// At 16 bits, an image read at 8 is written with every sample times 257, so that 0 to 255
// spans 0 to 65535 and each level divides back exactly.
cv::Mat atOutputDepth(const cv::Mat& image, SampleDepth depth) {
    constexpr double kEightToSixteen = 257.0;
    if (depth != SampleDepth::Sixteen || image.depth() != CV_8U) return image;
    cv::Mat widened;
    image.convertTo(widened, CV_16U, kEightToSixteen);
    return widened;
}

// The correction that gives the aligned image k (of the reference's size, its input of
// inputSize) the brightness of the reduced reference; the identity for the reference itself.
GainField brightnessCorrection(const BrightnessGrid& reference, const cv::Mat& aligned, const Transform& transform,
                               cv::Size inputSize, bool isReference) {
    if (isReference) return identityGainField(aligned.size(), aligned.channels());
    return fitGainField(reference, reduceForBrightness(aligned),
                        coveredCells(reference, cv::Matx23d(transform), inputSize));
}

// Nothing failed on success. placed is called once the output is in place; correction receives
// the brightness correction applied, when brightness is matched. The work waits for its memory:
// its output beside its full image, and the full image's decoding when it was not kept. A warp
// output is kept for the next image, with its share of the budget, while it leaves room for work
// like this beside it.
WriteFailure writeAligned(LoadedStack& stack, const std::vector<std::string>& names, const Transform& transform,
                         const OutputFrame& frame, BufferPool& buffers, SavingTurns& turns,
                         const std::function<void(int)>& placed, int k, GainField& correction) {
    MemoryBudget& budget = *stack.budget;
    const cv::Size outputSize = stack.fullSizes.at(frame.reference);
    const std::size_t writing = writingBytes(outputSize, stack.depth);
    MemoryBudget::Work work;
    const cv::Mat full = takeFullImage(stack, names[k], k, [&](const DecodingCost& cost) {
        work = budget.admit(writingBytes(cost, outputSize, stack.depth));
    });
    if (full.empty()) return {true, {}};
    if (!work.active()) work = budget.admit(writing);
    const bool warped = k != frame.reference;
    cv::Mat aligned = full;
    if (warped) {
        aligned = buffers.take();
        if (!aligned.empty()) budget.release(writing);  // its share is this work's now
        warpToReference(full, transform, outputSize, aligned);
    }
    cv::Mat output = atOutputDepth(cropped(aligned, frame.crop), stack.depth);
    if (frame.brightnessReference) {
        correction = brightnessCorrection(*frame.brightnessReference, aligned, transform, full.size(), !warped);
        if (warped) applyGainField(output, correction, frame.crop.tl());
    }
    const std::string name = makeOutputName(k);
    const OpaqueColumns opaque = frame.alpha ? opaqueColumns(stack, transform, full.size(), frame, k) : OpaqueColumns();
    const std::string error = turns.save([&] {
        return saveImage(name, output, colourProfileOf(stack, k), cameraMetadataOf(stack, k),
                         frame.alpha ? &opaque : nullptr);
    });
    if (error.empty() && placed) placed(k);
    budget.release(std::exchange(stack.keptBytes[k], 0));
    if (warped && budget.keep(writing, work.bytes())) buffers.give(aligned);
    return {false, error};
}

}  // namespace

struct StackWriter::State {
    State(LoadedStack& s, const std::vector<std::string>& n, std::function<void(int)> p)
        : stack(s), names(n), placed(std::move(p)), failures(s.imageCount), corrections(s.imageCount) {}
    LoadedStack& stack;
    const std::vector<std::string>& names;
    std::function<void(int)> placed;
    OutputFrame frame;
    std::vector<WriteFailure> failures;
    std::vector<GainField> corrections;
    BufferPool buffers;
    SavingTurns turns;
    ScratchCleanup cleanup;
    ~State() {
        if (buffers.size() > 0)
            stack.budget->release(buffers.size() * writingBytes(stack.fullSizes.at(frame.reference), stack.depth));
    }
};

StackWriter::StackWriter(LoadedStack& stack, const std::vector<std::string>& names, std::function<void(int)> placed)
    : state_(std::make_unique<State>(stack, names, std::move(placed))) {}

StackWriter::~StackWriter() = default;

void StackWriter::alignOnto(int reference) { state_->frame.reference = reference; }

void StackWriter::cropTo(const cv::Rect& area) { state_->frame.crop = area; }

void StackWriter::markValidPixels() { state_->frame.alpha = true; }

void StackWriter::matchBrightnessTo(const BrightnessGrid& reference) { state_->frame.brightnessReference = &reference; }

void StackWriter::write(int k, const Transform& transform) {
    state_->failures.at(k) = writeAligned(state_->stack, state_->names, transform, state_->frame, state_->buffers,
                                          state_->turns, state_->placed, k, state_->corrections.at(k));
    if (state_->failures[k].failed()) state_->corrections[k] = {};
}

std::vector<GainField> StackWriter::brightnessCorrections() const { return state_->corrections; }

bool StackWriter::finish(std::vector<WriteFailure>* failures) {
    if (failures) *failures = state_->failures;
    return std::none_of(state_->failures.begin(), state_->failures.end(),
                        [](const WriteFailure& failure) { return failure.failed(); });
}

}  // namespace stackalign
