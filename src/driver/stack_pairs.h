// SPDX-License-Identifier: Apache-2.0
// The pairs of frames a run estimates. Every neighbouring pair is estimated from its matched key
// points and refined on the intensities. Pairs of frames further apart tie the stack together:
// where every neighbour pair between them is confirmed, some are refined from those pairs'
// composed fit; where one is not, they are estimated afresh from their own matches, so that a
// frame that fits neither neighbour costs only itself. A pair of frames further apart comes after
// the neighbour pairs it starts from and waits for any of them still under way.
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
    Skip,       // frames further apart, refined from the confirmed neighbour pairs between them
    Bridge,     // frames further apart, estimated from their own matches: a neighbour pair between
                // them was not confirmed
};

struct StackPair {
    int earlier = 0, later = 0;
    PairKind kind = PairKind::Neighbour;
    bool estimated = false;  // false for a pair further apart that had nothing to add
    PairOutcome outcome;     // working-image pixels
};

struct StackPairSettings {
    MotionModel motion = MotionModel::ScaleShift;
    int inlierThreshold = 1;
    int positionRadius = 1;
    std::optional<unsigned> samplingSeed;
    int threads = 1;  // how far the pairs further apart trail the neighbour pairs they need
};

// The frame gaps of the pairs further apart: each is estimated where a neighbour pair it spans
// is not confirmed; those of kRoutineGaps also where all are, refined from their composition.
constexpr int kLongestGap = 4;
inline const std::vector<int> kRoutineGaps{};

class StackPairs {
public:
    // matches and similar: each neighbour pair's filtered matches and its matches close in
    // appearance wherever their key points lie (pair k-1 for frames k-1 and k).
    StackPairs(LoadedStack& stack, const std::vector<MatchList>& matches, const std::vector<MatchList>& similar,
               const StackPairSettings& settings);

    int jobCount() const { return static_cast<int>(pairs_.size()); }
    // Estimates the pair of job j; safe from several threads, each job once, in any order as
    // long as every job is run.
    void run(int job);
    // Every pair, once every job has run; neighbour pair k-1 (frames k-1, k) first, in order.
    const std::vector<StackPair>& pairs() const { return pairs_; }

private:
    PairOutcome estimateFresh(int job, const MatchList& matches, const MatchList& similar, PairNeed need);
    PairOutcome refineFromNeighbours(int job);
    PairOutcome bridge(int job);
    void arrived(int neighbour);
    bool needed(int job);
    bool allNeighboursIn(int job) const;
    bool neighboursConfirmed(int job) const;

    LoadedStack& stack_;
    const std::vector<MatchList>& matches_;
    const std::vector<MatchList>& similar_;
    StackPairSettings settings_;
    std::vector<StackPair> pairs_;
    std::vector<int> order_;  // the job run for each call, in call order
    PairInputs inputs_;
    std::mutex mutex_;
    std::condition_variable neighbourArrived_;
    std::vector<char> neighbourDone_;
    std::vector<char> settled_;  // per job: let go of without an estimate
    bool neighbourFailed_ = false;
};

}  // namespace stackalign
