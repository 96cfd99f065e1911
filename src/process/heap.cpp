// SPDX-License-Identifier: Apache-2.0
#include "heap.h"

#include <malloc.h>

namespace stackalign {

namespace {

constexpr int kLargestHeapBlock = 32 << 20;  // the C library's upper limit for this setting

}  // namespace

void keepLargeBlocksForReuse() {
    ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
    ::mallopt(M_TRIM_THRESHOLD, kLargestHeapBlock * 8);
}

void releaseFreeHeap() { ::malloc_trim(0); }

}  // namespace stackalign
