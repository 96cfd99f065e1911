// SPDX-License-Identifier: Apache-2.0
// How the C library's heap serves the run's large blocks: kept for reuse rather than mapped
// afresh and handed back at every release.
#pragma once

namespace stackalign {

// Working images and refinement buffers are allocated and released over and over; served
// from the heap rather than from fresh mappings, and not handed back at every release,
// their memory is reused instead of being faulted in anew each time.
void keepLargeBlocksForReuse();

}  // namespace stackalign
