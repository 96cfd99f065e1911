// SPDX-License-Identifier: Apache-2.0
// The pairs of frames a run estimates. Every neighbouring pair is estimated from its matched key
// points and refined on the intensities (with the shift model, a pair whose frames the images
// show to scale or turn by a few pixels at the corners is only a rough fit). Where a neighbour pair is not confirmed, pairs of frames
// up to kLongestGap apart across it (bridges) are matched and estimated from their own key
// points, so that a frame that fits neither neighbour costs only itself. Where the neighbour
// pairs between frames kSkipGap apart are all confirmed, those frames are refined from the
// neighbours' composed fit (a skip pair), which ties the stack together where it agrees with
// them. A pair further apart comes after the neighbour pairs it spans and waits for any of them
// still under way. A neighbour pair that the images leave ambiguous (a repeating pattern) is
// settled from the pairs around it once they are in, by a job of its own; where it moves, or
// stays unsettled (a rough fit), the skip pairs across it, refined from its first fit, are not
// used.
#pragma once

#include "pair_alignment.h"
#include "pair_inputs.h"
#include "stack_intake.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace stackalign {

enum class PairKind {
    Neighbour,  // frames k-1 and k
    Bridge,     // frames further apart, across a neighbour pair that was not confirmed
    Skip,       // frames kSkipGap apart, refined from the confirmed neighbour pairs between them
};

struct StackPair {
    int earlier = 0, later = 0;
    PairKind kind = PairKind::Neighbour;
    bool estimated = false;  // false for a bridge that was not needed
    PairOutcome outcome;     // working-image pixels
};

struct StackPairSettings {
    MotionModel motion = MotionModel::ScaleShift;
    int inlierThreshold = 1;
    int positionRadius = 1;
    std::optional<unsigned> samplingSeed;
    int threads = 1;  // how far the bridges trail the neighbour pairs they span
};

// The largest frame gap of a bridge: up to three frames in a row that fit neither neighbour are
// bridged.
constexpr int kLongestGap = 4;

// The gap of the skip pairs, and how near (working-image pixels at the corners) a skip pair's fit
// must come to the composition of the neighbour pairs it spans to count as confirmed. On
// photographed stacks the neighbour pairs each leave a few hundredths of a pixel, always the same
// way, which adds up along the chain (28 frames of 750x500: 1.9 pixels by the sharp detail);
// frames four apart, placed by their own fit as well, take a third of that off. Where parts of
// the scene at different depths move differently as the focus changes, a pair further apart
// weighs other parts than its neighbours do and disagrees with them by tenths of a pixel or more
// (0.4 to 1.7 on the other photographed stacks, against at most 0.23 on that one): it would pull
// the frames away from what the neighbours agree on, and is not used.
constexpr int kSkipGap = 4;
constexpr double kSkipAgreement = 0.25;
// What a confirmed skip pair weighs against a neighbour pair when the frames' shifts are placed
// (in their scales it weighs as much). The neighbour pairs' shifts err the same way pair after
// pair where the focus moves the sharp detail and the rest of the overlap differently, so the
// kSkipGap of them between a skip pair's frames err together by that many times what one pair
// does; weighed by the square of that, a skip pair's shift ties its frames as a pair with the
// error of one would (beetle by the sharp detail: 1.30 pixels at the worst frame with equal
// weights, 1.04 with these, 1.04 to 1.12 from 8 to 24; generated stacks within a thousandth of
// a pixel of equal weights).
constexpr double kSkipShiftWeight = kSkipGap * kSkipGap;

class StackPairs {
public:
    // matches and similar: each neighbour pair's filtered matches and its matches close in
    // appearance wherever their key points lie (pair k-1 for frames k-1 and k).
    StackPairs(LoadedStack& stack, const std::vector<MatchList>& matches, const std::vector<MatchList>& similar,
               const StackPairSettings& settings);

    int jobCount() const { return static_cast<int>(pairs_.size() + settlements_.size()); }
    // The call-th job; safe from several threads, each call once, as long as every call is made.
    // True when it was a neighbour pair's.
    bool run(int call);
    // Every pair, once every job has run (ambiguous pairs settled): neighbour pair k-1 (frames
    // k-1, k) first, in order, then the bridges that may be needed, estimated or not.
    const std::vector<StackPair>& pairs() const { return pairs_; }

private:
    bool runJob(int job);
    PairOutcome estimateFresh(int job, const MatchList& matches, const MatchList& similar, PairNeed need);
    PairOutcome bridge(int job);
    void refineFromNeighbours(int job);
    void arrived(int neighbour);
    bool needed(int job);
    bool allNeighboursIn(int job) const;
    bool neighboursConfirmed(int job) const;
    void settle(int neighbour);
    void applySettlements();

    LoadedStack& stack_;
    const std::vector<MatchList>& matches_;
    const std::vector<MatchList>& similar_;
    StackPairSettings settings_;
    std::vector<StackPair> pairs_;
    std::vector<int> order_;  // the job run for each call, in call order
    PairInputs inputs_;
    std::vector<std::vector<int>> bridgesTo_;  // per frame, the bridges that end on it
    std::mutex mutex_;
    std::condition_variable neighbourArrived_;
    std::vector<char> neighbourDone_;
    std::vector<char> settled_;  // per job: a bridge known not to be needed, its images let go of
    bool failed_ = false;  // a job failed: the run stops
    // Per neighbour pair: how its settling job left it, when it was ambiguous (the job's input
    // index follows every pair's); applied to pairs_ once every job has run, so that no job
    // sees a pair change under it.
    struct Settlement {
        bool ambiguous = false;
        std::optional<PairOutcome> settled;  // nothing: it stays unsettled
    };
    std::vector<Settlement> settlements_;
    int jobsLeft_ = 0;
};

}  // namespace stackalign
