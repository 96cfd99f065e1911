// SPDX-License-Identifier: Apache-2.0
#include "pair_inputs.h"

#include "direct_refinement.h"
#include "working_images.h"

#include <algorithm>

namespace stackalign {

namespace {

// A 16-bit frame's grey working image waits in 16 bits; the estimation reads it in floating
// point, on the 8-bit scale of 0 to 255, with the levels between 8-bit ones kept.
cv::Mat estimationGrey(const cv::Mat& kept) {
    constexpr double kSixteenToEight = 1.0 / 257.0;
    if (kept.depth() != CV_16U) return kept;
    cv::Mat fine;
    kept.convertTo(fine, CV_32F, kSixteenToEight);
    return fine;
}

}  // namespace

PairInputs::PairInputs(LoadedStack& stack, const std::vector<std::pair<int, int>>& pairs,
                       const std::vector<bool>& sure)
    : stack_(stack), pairs_(pairs), sure_(sure), entries_(std::max(stack.imageCount, 0)) {
    for (std::size_t p = 0; p < pairs_.size(); ++p)
        for (const int image : {pairs_[p].first, pairs_[p].second}) {
            ++entries_.at(image).users;
            entries_[image].sureUsers += sure_.at(p);
        }
}

PairInputs::Prepared PairInputs::prepared(int image) {
    Entry& entry = entries_.at(image);
    std::lock_guard lock(entry.mutex);
    if (entry.grey.empty()) entry.grey = estimationGrey(stack_.greyWorkingImages.get(image));
    if (entry.mask.empty() && !stack_.mask.empty()) entry.mask = makeWorkingMask(stack_.mask, entry.grey.size());
    if (!entry.pyramid)
        entry.pyramid = std::make_shared<const RefinementPyramid>(refinementPyramid(entry.grey, entry.mask));
    return {entry.grey, entry.pyramid};
}

// An image whose neighbours differ in size may need its agreement image at two reductions; the
// first one asked for is kept.
AgreementImage PairInputs::bandsOf(int image, double factor) {
    Entry& entry = entries_.at(image);
    std::lock_guard lock(entry.mutex);
    if (entry.bands.bands.empty()) entry.bands = agreementImage(entry.grey, factor, entry.mask);
    return entry.bands.factor == factor ? entry.bands : agreementImage(entry.grey, factor, entry.mask);
}

// The agreement check reduces both images of a pair alike, by what the larger of them needs.
PairImages PairInputs::forPair(int pair) {
    const auto [first, second] = pairs_.at(pair);
    const Prepared earlier = prepared(first);
    const Prepared later = prepared(second);
    const double factor = agreementFactorFor({std::max(earlier.grey.cols, later.grey.cols),
                                              std::max(earlier.grey.rows, later.grey.rows)});
    return {earlier.grey, later.grey, bandsOf(first, factor), bandsOf(second, factor), earlier.pyramid, later.pyramid};
}

void PairInputs::finished(int pair) {
    const auto [first, second] = pairs_.at(pair);
    for (const int image : {first, second}) {
        Entry& entry = entries_.at(image);
        std::lock_guard lock(entry.mutex);
        if (sure_[pair]) --entry.sureUsers;
        --entry.users;
        if (entry.sureUsers > 0) continue;
        entry.pyramid.reset();
        entry.bands = {};
        if (entry.users > 0) continue;
        entry.grey.release();
        entry.mask.release();
        stack_.greyWorkingImages.release(image);
    }
}

}  // namespace stackalign
