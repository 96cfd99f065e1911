// SPDX-License-Identifier: Apache-2.0
// Draws the BRIEF sampling pairs from an isotropic Gaussian around the key point (standard
// deviation patch / 5), using splitmix64 and Box-Muller so the table never depends on the
// standard library's distributions, which differ between implementations.
#include "brief_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace stackalign {

namespace {

constexpr std::uint64_t kPatternSeed = 0x5EED'B41E'F000'0256ULL;
constexpr double kSampleSigma = 2.0 * kBriefHalfPatch / 5.0;  // variance 48 * 48 / 25

// splitmix64: a tiny, fully specified 64-bit generator.
std::uint64_t nextRandom(std::uint64_t& state) {
    state += 0x9E37'79B9'7F4A'7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
    return z ^ (z >> 31);
}

// Uniform in (0, 1], so that its logarithm is finite.
double nextUniform(std::uint64_t& state) {
    constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
    return static_cast<double>((nextRandom(state) >> 11) + 1) * kTwoToMinus53;
}

int toPatchOffset(double value) {
    const long rounded = std::lround(value);
    return static_cast<int>(std::clamp<long>(rounded, -kBriefHalfPatch, kBriefHalfPatch - 1));
}

// One Box-Muller transform gives the two independent coordinates of one sample point.
BriefOffset drawOffset(std::uint64_t& state) {
    const double radius = kSampleSigma * std::sqrt(-2.0 * std::log(nextUniform(state)));
    const double angle = 2.0 * std::numbers::pi * nextUniform(state);
    return {toPatchOffset(radius * std::cos(angle)), toPatchOffset(radius * std::sin(angle))};
}

// A pair whose two points coincide would always give a zero bit, so it is drawn again.
BriefPair drawPair(std::uint64_t& state) {
    for (;;) {
        const BriefOffset first = drawOffset(state);
        const BriefOffset second = drawOffset(state);
        if (first.x != second.x || first.y != second.y) return {first, second};
    }
}

BriefPattern generatePattern() {
    std::uint64_t state = kPatternSeed;
    BriefPattern pattern;
    for (BriefPair& pair : pattern) pair = drawPair(state);
    return pattern;
}

}  // namespace

const BriefPattern& briefPattern() {
    static const BriefPattern pattern = generatePattern();
    return pattern;
}

}  // namespace stackalign
