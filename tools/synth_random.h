// SPDX-License-Identifier: Apache-2.0
// Random numbers of the synthetic focus stacks: independent streams of one seed, one per purpose,
// that give the same numbers on every platform, and the cheap samples drawn from them per pixel.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>

namespace synth {

// Integer arithmetic and exact IEEE operations only, so that a seed gives the same numbers on
// every platform; the argument order of calls that draw numbers is never left to the compiler.
struct SplitMix64 {
    std::uint64_t state;

    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // Sum of twelve uniforms: mean 0, deviation 1, no library transcendentals.
    double gaussian() {
        double sum = 0.0;
        for (int i = 0; i < 12; ++i) sum += uniform();
        return sum - 6.0;
    }
};

// Independent streams of one seed: one per purpose, and per frame and row for the noise.
enum class Stream : std::uint64_t {
    jitter = 1, depth, shapes, texture, noise, magnification, rotation, flicker, focus, checker, tilt
};

SplitMix64 streamFor(unsigned seed, Stream stream, std::uint64_t a = 0, std::uint64_t b = 0);

// An approximately Gaussian sample (mean 0, deviation 1) from the four 16-bit parts of one
// draw, bounded at about 3.5 deviations: cheap enough for every sample of every frame (and
// defined here so that it inlines into the loops that draw it).
inline float noiseSample(SplitMix64& rng) {
    static const float normaliser = static_cast<float>(1.0 / std::sqrt(65536.0 * 65536.0 / 3.0));
    const std::uint64_t bits = rng.next();
    const int sum = static_cast<int>(bits & 0xFFFF) + static_cast<int>((bits >> 16) & 0xFFFF) +
                    static_cast<int>((bits >> 32) & 0xFFFF) + static_cast<int>(bits >> 48);
    return static_cast<float>(sum - 2 * 65535) * normaliser;
}

// A random direction, without trigonometry.
cv::Vec2d randomDirection(SplitMix64& rng);

}  // namespace synth
