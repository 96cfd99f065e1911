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

// Two lists of work on up to `threads` threads: first(i) for i = 0 .. firstCount-1, then
// second(k) for k = 0 .. secondCount-1, each list taken in increasing order. second(k) starts
// only once released has returned more than k. released(-1) is called before any work and
// released(i) after first(i) has returned, one call at a time (what first(i) stored is visible to
// it and, once released, to every call of second). A thread that finds no first call left to
// start goes on with the second list, so that the end of the first overlaps the start of the
// second. Exceptions as for parallelFor.
void parallelThen(int firstCount, int secondCount, int threads, const std::function<void(int)>& first,
                  const std::function<int(int)>& released, const std::function<void(int)>& second);

}  // namespace stackalign
