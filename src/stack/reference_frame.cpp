// SPDX-License-Identifier: Apache-2.0
#include "reference_frame.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace stackalign {

namespace {

// The frames that confirmed pairs link together, each group in increasing order; the groups by
// their first frame.
std::vector<std::vector<int>> linkedGroups(int frames, const std::vector<PairMeasurement>& confirmed) {
    std::vector<int> root(frames);
    std::iota(root.begin(), root.end(), 0);
    // Follows links up to the frame that is its own root, pointing each visited frame at its
    // grandparent so that later lookups are shorter.
    const auto find = [&](int f) {
        while (root[f] != f) f = root[f] = root[root[f]];
        return f;
    };
    for (const PairMeasurement& pair : confirmed) {
        const int a = find(pair.earlier), b = find(pair.later);
        // The lower root wins, so a group's root is its first frame: pairs (2,3) then (1,2) give
        // root[3] = 2, then root[2] = 1. The order of the groups rests on this.
        root[std::max(a, b)] = std::min(a, b);
    }
    std::vector<std::vector<int>> groups(frames);
    for (int f = 0; f < frames; ++f) groups[find(f)].push_back(f);
    groups.erase(std::remove_if(groups.begin(), groups.end(), [](const std::vector<int>& g) { return g.empty(); }),
                 groups.end());
    return groups;
}

// An even count takes the earlier of its two middles: 4 gives 1, 5 gives 2.
int middleOf(int count) { return (count - 1) / 2; }

ReferenceChoice chooseAuto(int frames, const std::vector<PairMeasurement>& confirmed, const std::vector<double>& detail) {
    ReferenceChoice choice;
    choice.grounds.rule = ReferenceSetting::Rule::Auto;
    std::vector<int> group;
    // Strictly larger, so the earlier of two equally large groups stays.
    for (const std::vector<int>& g : linkedGroups(frames, confirmed))
        if (g.size() > group.size()) group = g;
    if (group.size() < 2) return choice;  // no two frames linked: the first frame
    const int middle = group[middleOf(static_cast<int>(group.size()))];
    const auto detailOf = [&](int f) { return detail.empty() ? 1.0 : detail.at(f); };
    double sharpest = 0.0;
    for (const int f : group) sharpest = std::max(sharpest, detailOf(f));
    int chosen = -1;
    for (const int f : group) {
        // The sharpest frame itself passes, and where all detail is 0 every frame does, so chosen
        // ends up set.
        const bool sharp = detailOf(f) >= kSharpShare * sharpest;
        // Frames come in increasing order, so the strict comparison keeps the earlier on a tie: in
        // 0 to 4 with 2 blurred, 1 wins over 3.
        if (sharp && (chosen < 0 || std::abs(f - middle) < std::abs(chosen - middle))) chosen = f;
    }
    choice.frame = chosen;
    choice.grounds.linked = static_cast<int>(group.size());
    choice.grounds.middle = middle;
    choice.grounds.middleDetailShare = sharpest > 0.0 ? detailOf(middle) / sharpest : 1.0;
    return choice;
}

}  // namespace

ReferenceChoice chooseReference(const ReferenceSetting& setting, int frames,
                                const std::vector<PairMeasurement>& confirmed, const std::vector<double>& detail) {
    using Rule = ReferenceSetting::Rule;
    ReferenceChoice choice;
    choice.grounds.rule = setting.rule;
    // Without frames, Last would give -1; the choice stays at 0.
    if (frames <= 0) return choice;
    switch (setting.rule) {
    case Rule::First: break;
    case Rule::Middle: choice.frame = middleOf(frames); break;
    case Rule::Last: choice.frame = frames - 1; break;
    case Rule::Frame:
        // With 6 frames, a setting of 9 gives frame 5, while named keeps 9.
        choice.frame = std::min(setting.frame, frames - 1);
        choice.grounds.named = setting.frame;
        break;
    case Rule::Auto: return chooseAuto(frames, confirmed, detail);
    }
    return choice;
}

}  // namespace stackalign
