// SPDX-License-Identifier: Apache-2.0
#include "output_name.h"

namespace stackalign {

std::string makeOutputName(int index) {
    // The zeros are a fixed lead, not padding: a00100.tif sorts before a0011.tif.
    const char* lead = index <= 9 ? "a000" : "a00";
    return lead + std::to_string(index) + ".tif";
}

}  // namespace stackalign
