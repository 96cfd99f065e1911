// SPDX-License-Identifier: Apache-2.0
#include "pair_inputs.h"

#include "direct_refinement.h"

#include <algorithm>

namespace stackalign {

PairInputs::PairInputs(LoadedStack& stack) : stack_(stack), entries_(std::max(stack.imageCount, 0)) {
    const int count = static_cast<int>(entries_.size());
    for (int i = 0; i < count; ++i) entries_[i].users = (i > 0) + (i < count - 1);
}

PairInputs::Entry& PairInputs::prepared(int image) {
    Entry& entry = entries_.at(image);
    std::lock_guard lock(entry.mutex);
    if (entry.grey.empty()) {
        entry.grey = stack_.greyWorkingImages.get(image);
        entry.pyramid = std::make_shared<const RefinementPyramid>(refinementPyramid(entry.grey));
    }
    return entry;
}

// An image whose neighbours differ in size may need its agreement image at two reductions; the
// first one asked for is kept.
AgreementImage PairInputs::bandsOf(int image, double factor) {
    Entry& entry = entries_.at(image);
    std::lock_guard lock(entry.mutex);
    if (entry.bands.bands.empty()) entry.bands = agreementImage(entry.grey, factor);
    // Another factor's image is made afresh on each request and not stored.
    return entry.bands.factor == factor ? entry.bands : agreementImage(entry.grey, factor);
}

// The agreement check reduces both images of a pair alike, by what the larger of them needs.
PairImages PairInputs::forPair(int pair) {
    const Entry& earlier = prepared(pair);
    const Entry& later = prepared(pair + 1);
    const double factor = agreementFactorFor({std::max(earlier.grey.cols, later.grey.cols),
                                              std::max(earlier.grey.rows, later.grey.rows)});
    return {earlier.grey, later.grey, bandsOf(pair, factor), bandsOf(pair + 1, factor), earlier.pyramid, later.pyramid};
}

void PairInputs::finished(int pair) {
    for (const int image : {pair, pair + 1}) {
        Entry& entry = entries_.at(image);
        std::lock_guard lock(entry.mutex);
        if (--entry.users > 0) continue;
        entry.grey.release();
        entry.pyramid.reset();
        entry.bands = {};
        stack_.greyWorkingImages.release(image);
    }
}

}  // namespace stackalign
