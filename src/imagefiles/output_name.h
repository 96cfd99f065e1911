// SPDX-License-Identifier: Apache-2.0
// Output file names, which depend on nothing but the image's index in the stack.
#pragma once

#include <string>

namespace stackalign {

// "a000" + index below 10, "a00" + index from 10 on, then ".tif": a0000.tif, a0099.tif, a00100.tif.
std::string makeOutputName(int index);

}  // namespace stackalign
