// SPDX-License-Identifier: Apache-2.0
// Nearest-neighbour matching of binary descriptors between two neighbouring images.
#pragma once

#include "types.h"

namespace stackalign {

// For each query row, its nearest train row found by an LSH index over the train matrix.
// Empty when either matrix has no rows.
MatchList matchDescriptors(const DescriptorMatrix& query, const DescriptorMatrix& train);

}  // namespace stackalign
