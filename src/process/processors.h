// SPDX-License-Identifier: Apache-2.0
// The processors this process may run on: the default number of the run's threads and the
// most that it takes.
#pragma once

namespace stackalign {

// The processors this process may run on (its CPU affinity: taskset, a batch job's share), at
// least 1: the default number of threads and the most that STACKALIGN_THREADS gives.
int availableProcessors();

}  // namespace stackalign
