// SPDX-License-Identifier: Apache-2.0
// Locality-sensitive hashing over 256-bit binary descriptors. A query probes, in every table,
// the bucket of its own key and every bucket whose key differs from it in one or two bits, and
// keeps the nearest of the rows found there. With about as many buckets as rows, a probed
// bucket holds a row or two, so the probes are made by comparing the query's key with every
// row's key of the table in one vectorised pass instead of looking the buckets up one by one;
// the candidates are the same. Storage is flat and made once per call; a query allocates nothing.
#include "lsh_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>

namespace stackalign {
namespace {

constexpr int kDescriptorBits = 64 * kLshDescriptorWords;
constexpr int kDescriptorBytes = kDescriptorBits / 8;
static_assert(kLshTableCount * kLshKeyBits <= kDescriptorBits, "every table keys on bits of its own");
static_assert(kLshKeyBits <= 16, "keys are stored in 16 bits");

using TableKeys = std::array<std::uint16_t, kLshTableCount>;

// SplitMix64: a small generator whose sequence is fixed by its seed on every platform.
std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint16_t keyOf(const std::uint64_t* row, const std::uint16_t* bits) {
    unsigned key = 0;
    for (int j = 0; j < kLshKeyBits; ++j) {
        const std::uint16_t bit = bits[j];
        key |= static_cast<unsigned>((row[bit / 64] >> (bit % 64)) & 1u) << j;
    }
    return static_cast<std::uint16_t>(key);
}

TableKeys keysOf(const std::uint64_t* row, const std::vector<std::uint16_t>& keyBits) {
    TableKeys keys;
    for (int t = 0; t < kLshTableCount; ++t) keys[t] = keyOf(row, &keyBits[static_cast<std::size_t>(t) * kLshKeyBits]);
    return keys;
}

// True when the two keys differ in at most kLshProbeLevel bits: clearing that many lowest set
// bits of their difference leaves nothing.
bool withinProbeReach(std::uint16_t a, std::uint16_t b) {
    std::uint16_t difference = a ^ b;
    for (int i = 0; i < kLshProbeLevel; ++i) difference &= static_cast<std::uint16_t>(difference - 1);
    return difference == 0;
}

// Marks probed[r] for every train row in a probed bucket of some table, and lists those rows,
// each once and in increasing order, in candidates; returns how many. The listing writes every
// row and only counts the marked ones, which keeps the loop free of unpredictable branches
// (row r is written at a position of at most r).
std::size_t probedRows(const LshIndex& index, const TableKeys& queryKeys, std::uint16_t* probed,
                       std::uint32_t* candidates) {
    const std::size_t rows = static_cast<std::size_t>(index.trainRows);
    std::fill(probed, probed + rows, std::uint16_t{0});
    for (int t = 0; t < kLshTableCount; ++t) {
        const std::uint16_t* keys = &index.keys[t * rows];
        const std::uint16_t queryKey = queryKeys[t];
        for (std::size_t r = 0; r < rows; ++r) probed[r] |= withinProbeReach(keys[r], queryKey);
    }
    std::size_t count = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        candidates[count] = static_cast<std::uint32_t>(r);
        count += probed[r];
    }
    return count;
}

int hammingDistance(const std::uint64_t* a, const std::uint64_t* b) {
    int distance = 0;
    for (int w = 0; w < kLshDescriptorWords; ++w) distance += std::popcount(a[w] ^ b[w]);
    return distance;
}

// Every x86-64 processor of the last fifteen years counts bits in one instruction, but the
// baseline instruction set lacks it: the distance loop is built twice and the loader picks the
// copy with the instruction where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__)
#define STACKALIGN_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define STACKALIGN_POPCOUNT_CLONES
#endif

// The nearest of the candidates. Distance and row are compared as one number, distance in the
// high half, so that the smallest is the lowest row among the nearest.
STACKALIGN_POPCOUNT_CLONES
LshNeighbour nearestCandidate(const LshIndex& index, const std::uint64_t* row, const std::uint32_t* candidates,
                              std::size_t count) {
    std::uint64_t best = UINT64_MAX;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t r = candidates[i];
        const std::uint64_t distance =
            hammingDistance(row, &index.train[static_cast<std::size_t>(r) * kLshDescriptorWords]);
        best = std::min(best, (distance << 32) | r);
    }
    LshNeighbour nearest;
    if (count > 0) {
        nearest.trainRow = static_cast<int>(best & UINT32_MAX);
        nearest.distance = static_cast<int>(best >> 32);
    }
    return nearest;
}

}  // namespace

std::vector<std::uint16_t> lshKeyBits(std::uint64_t seed) {
    // A random order of all bit numbers, cut into consecutive runs: no two tables share a bit,
    // so a difference in one bit spoils the key of one table only.
    std::array<std::uint16_t, kDescriptorBits> order;
    std::iota(order.begin(), order.end(), std::uint16_t{0});
    std::uint64_t state = seed;
    for (int i = kDescriptorBits - 1; i > 0; --i) {
        const int j = static_cast<int>(nextRandom(state) % static_cast<std::uint64_t>(i + 1));
        std::swap(order[i], order[j]);
    }
    return std::vector<std::uint16_t>(order.begin(), order.begin() + kLshTableCount * kLshKeyBits);
}

PackedDescriptors packDescriptors(const DescriptorMatrix& descriptors) {
    if (descriptors.rows == 0) return {};
    CV_Assert(descriptors.type() == CV_8UC1 && descriptors.cols == kDescriptorBytes);
    PackedDescriptors packed(static_cast<std::size_t>(descriptors.rows) * kLshDescriptorWords);
    for (int r = 0; r < descriptors.rows; ++r) {
        std::memcpy(&packed[static_cast<std::size_t>(r) * kLshDescriptorWords], descriptors.ptr(r), kDescriptorBytes);
    }
    return packed;
}

LshIndex buildLshIndex(const DescriptorMatrix& train, std::uint64_t seed) {
    LshIndex index;
    index.train = packDescriptors(train);
    index.trainRows = static_cast<int>(index.train.size() / kLshDescriptorWords);
    index.keyBits = lshKeyBits(seed);
    const std::size_t rows = static_cast<std::size_t>(index.trainRows);
    index.keys.resize(kLshTableCount * rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const TableKeys keys = keysOf(&index.train[r * kLshDescriptorWords], index.keyBits);
        for (int t = 0; t < kLshTableCount; ++t) index.keys[t * rows + r] = keys[t];
    }
    return index;
}

std::vector<LshNeighbour> nearestNeighbours(const LshIndex& index, const DescriptorMatrix& query) {
    const PackedDescriptors packed = packDescriptors(query);
    const std::size_t queryRows = packed.size() / kLshDescriptorWords;
    std::vector<LshNeighbour> nearest(queryRows);
    if (index.trainRows == 0) return nearest;

    // Scratch for every query of the call: the probe marks and the candidate list.
    std::vector<std::uint16_t> probed(index.trainRows);
    std::vector<std::uint32_t> candidates(index.trainRows);
    for (std::size_t q = 0; q < queryRows; ++q) {
        const std::uint64_t* row = &packed[q * kLshDescriptorWords];
        const std::size_t count = probedRows(index, keysOf(row, index.keyBits), probed.data(), candidates.data());
        nearest[q] = nearestCandidate(index, row, candidates.data(), count);
    }
    return nearest;
}

}  // namespace stackalign
