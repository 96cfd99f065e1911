// SPDX-License-Identifier: Apache-2.0
#include "ambiguous_pair_warning.h"

#include "console.h"

#include <algorithm>
#include <cmath>

namespace stackalign {

// Words one sentence from the pair's outcome: the repeat is converted out of working-image pixels
// first, and the ending depends on how many frames hang on the later one.
std::string ambiguousPairWarning(const PairOutcome& outcome, float workingScale, const std::string& earlier,
                                 const std::string& later, int behind) {
    // Dividing undoes the working scale: a repeat of 12 at scale 0.5 reads 24 px. The floor of 1
    // keeps a tiny repeat from reading as 0 px.
    const long repeat = std::max(1L, std::lround(outcome.repeat / workingScale));
    const std::string others = behind == 0   ? std::string()
                               : behind == 1 ? ", and so may the frame aligned to " + quoted(later)
                                             : ", and so may the " + std::to_string(behind) + " frames aligned to " +
                                                   quoted(later);
    return quoted(later) + " fits " + quoted(earlier) + " only ambiguously (a pattern repeats every " +
           std::to_string(repeat) + " px, and the pairs around do not settle which repeat is right): it may be off " +
           "by whole repeats" + others;
}

}  // namespace stackalign
