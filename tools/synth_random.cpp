// SPDX-License-Identifier: Apache-2.0
// Random numbers of the synthetic focus stacks: the streams of one seed, derived from the seed,
// the purpose and up to two indices (frame and row), and random directions.
#include "synth_random.h"

namespace synth {

SplitMix64 streamFor(unsigned seed, Stream stream, std::uint64_t a, std::uint64_t b) {
    std::uint64_t state = SplitMix64{seed}.next();
    for (std::uint64_t part : {static_cast<std::uint64_t>(stream), a, b})
        state = SplitMix64{state ^ part}.next();
    return SplitMix64{state};
}

cv::Vec2d randomDirection(SplitMix64& rng) {
    for (;;) {
        const double x = rng.uniform(-1.0, 1.0);
        const double y = rng.uniform(-1.0, 1.0);
        const double norm = std::sqrt(x * x + y * y);
        if (norm > 0.1 && norm <= 1.0) return {x / norm, y / norm};
    }
}

}  // namespace synth
