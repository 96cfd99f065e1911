// SPDX-License-Identifier: Apache-2.0
// Locality-sensitive hashing over 256-bit binary descriptors: each table keys a row by a fixed
// set of its bits, and a query takes as candidates the rows whose key in some table lies within
// a few bits of its own (multi-probe), then the nearest of them by Hamming distance.
#pragma once

#include "types.h"

#include <cstdint>
#include <vector>

namespace stackalign {

constexpr int kLshTableCount = 20;
constexpr int kLshKeyBits = 10;
constexpr int kLshProbeLevel = 2;  // keys differing from the query's in up to this many bits
constexpr int kLshDescriptorWords = 4;  // 64-bit words per 256-bit descriptor

// Descriptor rows, kLshDescriptorWords words each, holding the row's 32 bytes in order.
using PackedDescriptors = std::vector<std::uint64_t>;

// Which descriptor bits make the key of each table: kLshKeyBits bit numbers per table, table
// after table, bit b being bit b % 64 of word b / 64. The same seed always gives the same bits,
// on any thread and any machine.
std::vector<std::uint16_t> lshKeyBits(std::uint64_t seed);

// The train rows and their keys: keys[t * trainRows + r] is the key of row r in table t.
// The buckets of a table are implicit: bucket k holds the rows whose key is k.
struct LshIndex {
    PackedDescriptors train;
    int trainRows = 0;
    std::vector<std::uint16_t> keyBits;
    std::vector<std::uint16_t> keys;
};

// The nearest candidate of a query row, the lowest row among equally near ones; trainRow is -1
// (and distance 0) when no probed bucket held a train row.
struct LshNeighbour {
    int trainRow = -1;
    int distance = 0;
};

// Packs an 8-bit matrix of 32 columns (or one without rows) into words.
PackedDescriptors packDescriptors(const DescriptorMatrix& descriptors);

LshIndex buildLshIndex(const DescriptorMatrix& train, std::uint64_t seed);

// One entry per query row, in row order.
std::vector<LshNeighbour> nearestNeighbours(const LshIndex& index, const DescriptorMatrix& query);

}  // namespace stackalign
