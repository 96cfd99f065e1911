// SPDX-License-Identifier: Apache-2.0
#include "stack_pairs.h"

#include "ambiguous_pairs.h"
#include "direct_refinement.h"
#include "match_filter.h"
#include "matching.h"
#include "pair_transforms.h"
#include "scale_shift.h"

#include <algorithm>

namespace stackalign {
namespace {

// Every neighbour pair, frame 1 to the last, then the bridges that may be needed: for each frame
// k the gaps 2 .. kLongestGap that reach back to frame 0 or later.
std::vector<StackPair> pairsOf(int frames) {
    std::vector<StackPair> pairs;
    for (int k = 1; k < frames; ++k) pairs.push_back({k - 1, k, PairKind::Neighbour, false, {}});
    for (int k = 2; k < frames; ++k)
        for (int gap = 2; gap <= std::min(k, kLongestGap); ++gap)
            pairs.push_back({k - gap, k, PairKind::Bridge, false, {}});
    return pairs;
}

// The order in which the jobs are taken: the neighbour pairs in order, each bridge `lag` neighbour
// pairs after the last one it spans, so that it seldom has to wait for it, and the settling job
// of each neighbour pair (job pairs.size() + k for pair k) as far after the last neighbour pair
// its prediction may take.
std::vector<int> jobOrder(const std::vector<StackPair>& pairs, int frames, int lag) {
    std::vector<std::vector<int>> dueAfter(std::max(frames, 1));
    for (int job = 0; job < static_cast<int>(pairs.size()); ++job) {
        if (pairs[job].kind == PairKind::Neighbour) continue;
        dueAfter[std::min(pairs[job].later + lag, frames - 1)].push_back(job);
    }
    for (int k = 0; k + 1 < frames; ++k)
        dueAfter[std::min(k + 1 + kSettlingReach + lag, frames - 1)].push_back(static_cast<int>(pairs.size()) + k);
    std::vector<int> order;
    for (int k = 1; k < frames; ++k) {
        order.push_back(k - 1);
        order.insert(order.end(), dueAfter[k].begin(), dueAfter[k].end());
    }
    return order;
}

// The frames of every pair, then those of every neighbour pair again for its settling job.
std::vector<std::pair<int, int>> framesOf(const std::vector<StackPair>& pairs) {
    std::vector<std::pair<int, int>> frames;
    for (const StackPair& p : pairs) frames.emplace_back(p.earlier, p.later);
    for (const StackPair& p : pairs)
        if (p.kind == PairKind::Neighbour) frames.emplace_back(p.earlier, p.later);
    return frames;
}

bool isSkip(const StackPair& p) { return p.later - p.earlier == kSkipGap; }

// The neighbour pairs and the skip pairs surely ask for their images; a bridge and a settling job
// seldom do.
std::vector<bool> surePairs(const std::vector<StackPair>& pairs) {
    std::vector<bool> sure;
    for (const StackPair& p : pairs) sure.push_back(p.kind == PairKind::Neighbour || isSkip(p));
    for (const StackPair& p : pairs)
        if (p.kind == PairKind::Neighbour) sure.push_back(false);
    return sure;
}

// A skip pair's refinement may move the neighbours' composed fit by kSkipAgreement at most; one
// whose coarser levels already put it further off stops there, sparing the finest level. Its
// start lies within a fraction of a pixel of the optimum, and the step's matrices, which set only
// the path there, are summed over fewer rows (beetle's skip pairs: within 0.01 pixel of those
// summed over every row, for 12% of the run's time instead of 29%).
constexpr RefinementReach kSkipReach{kNearReach.maxLevels, kNearReach.coarsestSide, kSkipAgreement, 64, true};

// Full-image pixels at the corners: a shift that leaves this much or more of the change of scale
// and the turn that the images show is only a rough fit. However well the frames agree about the
// centre, no shift makes them agree at the corners, and its error there adds up along the stack.
constexpr double kRoughShift = 2.0;

cv::Matx33d squareOf(const cv::Mat& pair) {
    const cv::Matx23d m{cv::Mat_<double>(pair)};
    return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1};
}

}  // namespace

StackPairs::StackPairs(LoadedStack& stack, const std::vector<MatchList>& matches, const std::vector<MatchList>& similar,
                       const StackPairSettings& settings)
    : stack_(stack),
      matches_(matches),
      similar_(similar),
      settings_(settings),
      pairs_(pairsOf(stack.imageCount)),
      order_(jobOrder(pairs_, stack.imageCount, std::max(settings.threads, 1))),
      inputs_(stack, framesOf(pairs_), surePairs(pairs_)),
      bridgesTo_(std::max(stack.imageCount, 1)),
      neighbourDone_(std::max(stack.imageCount - 1, 0), 0),
      settled_(pairs_.size(), 0),
      settlements_(std::max(stack.imageCount - 1, 0)) {
    jobsLeft_ = jobCount();
    for (int job = 0; job < static_cast<int>(pairs_.size()); ++job)
        if (pairs_[job].kind == PairKind::Bridge) bridgesTo_[pairs_[job].later].push_back(job);
}

bool StackPairs::run(int call) {
    try {
        const bool neighbour = runJob(order_.at(call));
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --jobsLeft_ == 0;
        }
        if (last) applySettlements();
        return neighbour;
    } catch (...) {
        // The run stops: no job may go on waiting for a neighbour pair that will not come.
        std::lock_guard lock(mutex_);
        failed_ = true;
        neighbourArrived_.notify_all();
        throw;
    }
}

bool StackPairs::runJob(int job) {
    if (job >= static_cast<int>(pairs_.size())) {
        settle(job - static_cast<int>(pairs_.size()));
        return false;
    }
    StackPair& pair = pairs_[job];
    if (pair.kind == PairKind::Neighbour) {
        pair.outcome = estimateFresh(job, matches_.at(job), similar_.at(job), PairNeed::AnyFit);
        pair.estimated = true;
        inputs_.finished(job);
        arrived(job);
        return true;
    }
    if (!needed(job)) return false;
    if (isSkip(pair) && neighboursConfirmed(job))
        refineFromNeighbours(job);
    else
        pair.outcome = bridge(job);
    pair.estimated = true;
    inputs_.finished(job);
    return false;
}

// Neighbour pair p is in: every bridge across it whose neighbour pairs are now all in and all
// confirmed is not needed, and lets go of its images at once rather than when its turn comes
// (a skip pair then has its work to do).
void StackPairs::arrived(int p) {
    std::vector<int> idle;
    {
        std::lock_guard lock(mutex_);
        neighbourDone_[p] = 1;
        const int frames = static_cast<int>(bridgesTo_.size());
        for (int later = p + 1; later < std::min(p + kLongestGap + 1, frames); ++later)
            for (const int job : bridgesTo_[later]) {
                if (settled_[job] || pairs_[job].earlier > p) continue;
                if (isSkip(pairs_[job])) continue;
                if (!allNeighboursIn(job) || !neighboursConfirmed(job)) continue;
                settled_[job] = 1;
                idle.push_back(job);
            }
        neighbourArrived_.notify_all();
    }
    for (const int job : idle) inputs_.finished(job);
}

bool StackPairs::allNeighboursIn(int job) const {
    for (int k = pairs_[job].earlier + 1; k <= pairs_[job].later; ++k)
        if (!neighbourDone_[k - 1]) return false;
    return true;
}

// Waits for the neighbour pairs between the job's frames; true when the job has work to do.
bool StackPairs::needed(int job) {
    std::unique_lock lock(mutex_);
    neighbourArrived_.wait(lock, [&] { return failed_ || allNeighboursIn(job); });
    return !failed_ && !settled_[job];
}

bool StackPairs::neighboursConfirmed(int job) const {
    const StackPair& pair = pairs_[job];
    for (int k = pair.earlier + 1; k <= pair.later; ++k)
        if (pairs_[k - 1].outcome.fit != PairOutcome::Fit::Confirmed) return false;
    return true;
}

// Neighbour pair k, once it is in: when the images leave it ambiguous, settled from the pairs
// around it once they are in too (the settlement waits until every job has run).
void StackPairs::settle(int k) {
    const int job = static_cast<int>(pairs_.size()) + k;
    const int last = std::min(k + kSettlingReach, static_cast<int>(neighbourDone_.size()) - 1);
    const auto in = [&](int from, int to) {
        for (int p = from; p <= to; ++p)
            if (!neighbourDone_[p]) return false;
        return true;
    };
    bool ambiguous = false;
    {
        std::unique_lock lock(mutex_);
        neighbourArrived_.wait(lock, [&] { return failed_ || in(k, k); });
        const PairOutcome& outcome = pairs_[k].outcome;
        ambiguous = !failed_ && outcome.fit == PairOutcome::Fit::Confirmed && outcome.repeat > 0.0;
        if (ambiguous)
            neighbourArrived_.wait(lock, [&] { return failed_ || in(std::max(0, k - kSettlingReach), last); });
        ambiguous = ambiguous && !failed_;
    }
    if (ambiguous) {
        Settlement& settlement = settlements_[k];
        settlement.ambiguous = true;
        if (const std::optional<cv::Mat> prediction =
                predictedPair(pairs_, static_cast<int>(settlements_.size()), k, stack_.workingSize))
            settlement.settled =
                settledByPrediction(inputs_.forPair(job), pairs_[k].outcome, *prediction, settings_.motion);
    }
    inputs_.finished(job);
}

// Every ambiguous neighbour pair as its settling job left it: settled where it stays, or moved
// to the settled fit, or a rough fit where nothing settles it. Where it moved or stays unsettled,
// the skip pairs across it, refined from its first fit, are not used.
void StackPairs::applySettlements() {
    for (int k = 0; k < static_cast<int>(settlements_.size()); ++k) {
        const Settlement& settlement = settlements_[k];
        if (!settlement.ambiguous) continue;
        PairOutcome& outcome = pairs_[k].outcome;
        const bool stays =
            settlement.settled && cv::norm(settlement.settled->pair, outcome.pair, cv::NORM_INF) == 0.0;
        if (settlement.settled)
            outcome = *settlement.settled;
        else
            outcome.fit = PairOutcome::Fit::Rough;
        if (stays) continue;
        for (StackPair& pair : pairs_)
            if (pair.kind == PairKind::Skip && spans(pair, k))
                pair.outcome = {identityTransform(), PairOutcome::Fit::None};
    }
}

// The estimate from the matched key points, refined on the intensities and confirmed by them,
// or found from rougher starts where the images do not confirm it.
PairOutcome StackPairs::estimateFresh(int job, const MatchList& matches, const MatchList& similar, PairNeed need) {
    const StackPair& pair = pairs_[job];
    const KeyPointList& earlier = stack_.keyPoints.at(pair.earlier);
    const KeyPointList& later = stack_.keyPoints.at(pair.later);
    bool modelFound = false;
    const cv::Mat estimate = estimatePairModel(settings_.motion, matches, earlier, later, settings_.inlierThreshold,
                                               &modelFound, settings_.samplingSeed);
    const PairEvidence evidence{modelFound ? estimate : cv::Mat(), similar, &earlier, &later};
    PairOutcome outcome = alignPair(inputs_.forPair(job), evidence, settings_.motion, need);
    if (settings_.motion == MotionModel::Shift && outcome.fit == PairOutcome::Fit::Confirmed &&
        outcome.leftAtCorners >= kRoughShift * stack_.workingScale) {
        // A pair that only serves where the images confirm it does not serve.
        if (need == PairNeed::ConfirmedFromMatches) return {identityTransform(), PairOutcome::Fit::None};
        outcome.fit = PairOutcome::Fit::Rough;
    }
    return outcome;
}

// Frames kSkipGap apart whose neighbour pairs between them are all confirmed: the composition of
// those pairs, refined on the two frames' own images, confirmed where it stays within
// kSkipAgreement of it (the neighbour pairs vouch for it there).
void StackPairs::refineFromNeighbours(int job) {
    StackPair& pair = pairs_[job];
    pair.kind = PairKind::Skip;
    cv::Matx33d composed = cv::Matx33d::eye();
    for (int k = pair.earlier + 1; k <= pair.later; ++k) composed = composed * squareOf(pairs_[k - 1].outcome.pair);
    const cv::Mat start(cv::Matx23f(composed(0, 0), composed(0, 1), composed(0, 2), composed(1, 0), composed(1, 1),
                                    composed(1, 2)));
    const PairImages images = inputs_.forPair(job);
    const cv::Mat refined = refinePair(settings_.motion, *images.earlierPyramid, *images.laterPyramid, start, kSkipReach);
    if (refined.empty()) {
        pair.outcome = {identityTransform(), PairOutcome::Fit::None};
        return;
    }
    pair.outcome = {refined, PairOutcome::Fit::Confirmed};
}

// Frames with a neighbour pair between them that is not confirmed: matched and estimated as a
// neighbour pair is, from their own key points; only a fit the images confirm serves.
PairOutcome StackPairs::bridge(int job) {
    const StackPair& pair = pairs_[job];
    MatchList matches = matchDescriptors(stack_.descriptors.at(pair.earlier), stack_.descriptors.at(pair.later));
    const MatchList similar = similarMatches(matches);
    filterMatches(matches, stack_.keyPoints.at(pair.earlier), stack_.keyPoints.at(pair.later),
                  settings_.positionRadius);
    return estimateFresh(job, matches, similar, PairNeed::ConfirmedFromMatches);
}

}  // namespace stackalign
