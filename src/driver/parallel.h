// SPDX-License-Identifier: Apache-2.0
// Runs independent per-image or per-pair work on several threads. Each index is handled by
// exactly one call, so results stored by index do not depend on the number of threads.
#pragma once

#include <functional>

namespace stackalign {

// Calls work(i) for i = 0 .. count-1 on up to `threads` threads (fewer when no more can be
// created), taking indexes in increasing order. The first exception thrown by any call is rethrown once all threads have stopped;
// indexes not yet started by then are skipped.
void parallelFor(int count, int threads, const std::function<void(int)>& work);

}  // namespace stackalign
