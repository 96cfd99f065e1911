// SPDX-License-Identifier: Apache-2.0
// The process's standard descriptors, made sure of before the run opens any file of its own.
#pragma once

namespace stackalign {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens later takes its number and receives what is meant for the console.
void openStandardStreams();

}  // namespace stackalign
