// SPDX-License-Identifier: Apache-2.0
// The fixed sampling pattern of the BRIEF descriptor: 256 pairs of pixel offsets around a key
// point, drawn once from a seeded generator of our own so every build compares the same pairs.
#pragma once

#include <array>

namespace stackalign {

constexpr int kBriefPairCount = 256;
// Sample offsets lie in [-kBriefHalfPatch, kBriefHalfPatch) in both directions (a 48x48 patch).
constexpr int kBriefHalfPatch = 24;
// Each sample is the sum over a (2 * kBriefHalfKernel + 1)-pixel square box around it.
constexpr int kBriefHalfKernel = 4;

struct BriefOffset {
    int x = 0;
    int y = 0;
};

// Bit i of a descriptor is set when the box around first is darker than the box around second.
struct BriefPair {
    BriefOffset first;
    BriefOffset second;
};

using BriefPattern = std::array<BriefPair, kBriefPairCount>;

// The pattern, generated on first use and identical on every platform and compiler.
const BriefPattern& briefPattern();

}  // namespace stackalign
