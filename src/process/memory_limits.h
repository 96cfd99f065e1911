// SPDX-License-Identifier: Apache-2.0
// How much memory the run may use, and how a lack of it is told apart from other failures.
// The smallest of the physical memory, the address space limit (ulimit -v) and the memory
// limit of the process's control group counts.
#pragma once

#include <cstddef>
#include <exception>

namespace stackalign {

// Bytes of memory available to the process, as the tightest of the limits above.
std::size_t usableMemory();

// True for an allocation failure, whether raised by the C++ library or by OpenCV.
bool isOutOfMemory(const std::exception& failure);

}  // namespace stackalign
