// SPDX-License-Identifier: Apache-2.0
// Nearest-neighbour matching of binary descriptors between two neighbouring images: an LSH
// index over the later image's descriptors, queried with the earlier image's descriptors; a
// fresh index for every pair.
#include "matching.h"

#include "lsh_index.h"

namespace stackalign {
namespace {

// Every index takes its hash bits from the same seed, so the matches of a pair depend on the
// two matrices alone, whatever the thread or however many pairs are matched at once.
constexpr std::uint64_t kIndexSeed = 0x1f2e3d4c;

// The matcher's records name the one train matrix as image 0.
constexpr int kTrainImage = 0;

}  // namespace

MatchList matchDescriptors(const DescriptorMatrix& query, const DescriptorMatrix& train) {
    MatchList matches;
    // A featureless image simply has no matches.
    if (query.rows == 0 || train.rows == 0) {
        return matches;
    }
    const std::vector<LshNeighbour> nearest = nearestNeighbours(buildLshIndex(train, kIndexSeed), query);
    matches.reserve(nearest.size());
    for (int q = 0; q < static_cast<int>(nearest.size()); ++q) {
        // A query row whose probed buckets held no train row gets no record.
        if (nearest[q].trainRow < 0) continue;
        matches.emplace_back(q, nearest[q].trainRow, kTrainImage, static_cast<float>(nearest[q].distance));
    }
    return matches;
}

}  // namespace stackalign
