// SPDX-License-Identifier: Apache-2.0
// How the C library's heap serves the run's large blocks: kept for reuse rather than mapped
// afresh and handed back at every release.
#pragma once

namespace stackalign {

// Working images and refinement buffers are allocated and released over and over; served
// from the heap rather than from fresh mappings, and not handed back at every release,
// their memory is reused instead of being faulted in anew each time.
void keepLargeBlocksForReuse();

// Hands the heap's free memory back to the system: between stages, what one stage let go of
// would otherwise stay with the process while the next one takes memory of its own.
void releaseFreeHeap();

}  // namespace stackalign
