// SPDX-License-Identifier: Apache-2.0
// What the estimation of neighbouring pairs needs of each image: its grey working image, its
// agreement image and its refinement pyramid, made once for the two pairs the image belongs to
// and let go after the second, the stack's grey working image with them (nothing later reads
// it). Pairs are taken in order, so only the images of the pairs under way are held.
#pragma once

#include "pair_alignment.h"
#include "stack_intake.h"

#include <memory>
#include <mutex>
#include <vector>

namespace stackalign {

class PairInputs {
public:
    explicit PairInputs(LoadedStack& stack);

    // The images of pair and pair + 1; safe to call from several threads.
    PairImages forPair(int pair);
    // Lets go of what the pair held that no other pair still needs.
    void finished(int pair);

private:
    struct Entry {
        std::mutex mutex;
        cv::Mat grey;
        std::shared_ptr<const RefinementPyramid> pyramid;
        AgreementImage bands;  // empty until a pair asks for them
        int users = 0;         // pairs that have yet to finish with the image
    };

    Entry& prepared(int image);
    AgreementImage bandsOf(int image, double factor);

    LoadedStack& stack_;
    std::vector<Entry> entries_;
};

}  // namespace stackalign
