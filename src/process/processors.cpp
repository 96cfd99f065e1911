// SPDX-License-Identifier: Apache-2.0
#include "processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace stackalign {

int availableProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    // Reached when the kernel's CPU mask is larger than cpu_set_t (EINVAL), for example;
    // hardware_concurrency() may return 0 for unknown, hence the floor of 1.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace stackalign
