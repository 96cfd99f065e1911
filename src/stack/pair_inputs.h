// SPDX-License-Identifier: Apache-2.0
// What the estimation of pairs needs of each image: its grey working image, its agreement image
// and its refinement pyramid (with the stack's mask at its size, when there is one: the
// estimation looks inside it alone), made once for all the pairs the image surely belongs to and let go
// after the last of them; the grey working image stays until every pair that may still ask for
// it has finished (the stack's copy goes with it: nothing later reads it), and a pair that asks
// after the others has the rest made again. Pairs are taken in order of their frames, so only the
// images of the pairs under way are held.
#pragma once

#include "pair_alignment.h"
#include "stack_intake.h"

#include <memory>
#include <mutex>
#include <vector>

namespace stackalign {

class PairInputs {
public:
    // pairs: the (earlier, later) images of every pair the run may ask for, by pair index; sure:
    // per pair, whether it will ask (the others seldom do).
    PairInputs(LoadedStack& stack, const std::vector<std::pair<int, int>>& pairs, const std::vector<bool>& sure);

    // The images of the pair; safe to call from several threads.
    PairImages forPair(int pair);
    // Lets go of what the pair held that no other pair still needs; once for every pair, whether
    // or not it asked for its images.
    void finished(int pair);

private:
    struct Entry {
        std::mutex mutex;
        cv::Mat grey;
        cv::Mat mask;  // the stack's mask at the grey working image's size; empty: none
        std::shared_ptr<const RefinementPyramid> pyramid;
        AgreementImage bands;  // empty until a pair asks for them
        int users = 0;         // pairs that have yet to finish with the image
        int sureUsers = 0;     // those of them that surely ask for it
    };

    // An image's grey working image and pyramid, copied while its entry is locked: another
    // pair that finishes may let go of the entry's own at any moment.
    struct Prepared {
        cv::Mat grey;
        std::shared_ptr<const RefinementPyramid> pyramid;
    };

    Prepared prepared(int image);
    AgreementImage bandsOf(int image, double factor);

    LoadedStack& stack_;
    std::vector<std::pair<int, int>> pairs_;
    std::vector<bool> sure_;
    std::vector<Entry> entries_;
};

}  // namespace stackalign
