// SPDX-License-Identifier: Apache-2.0
// OpenCV's own parallel work (colour conversion, resizing, warping inside one call) on threads
// of the run's making: as many as the run's thread setting, and only those the system gives,
// so that a process limit or an address space limit leaves fewer threads instead of ending the
// run the way the library's own pool does.
#pragma once

namespace stackalign {

// Makes OpenCV run its parallel loops on up to `threads` threads (the calling one included),
// and no more than a loop has tasks: the pool grows only as far as the loops need it. The first
// call installs the pool for the rest of the process; later calls resize it.
void useThreadsForOpenCV(int threads);

}  // namespace stackalign
