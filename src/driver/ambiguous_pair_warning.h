// SPDX-License-Identifier: Apache-2.0
// The warning about a neighbour pair that a repeating pattern leaves ambiguous and the pairs
// around it do not settle, worded for the console.
#pragma once

#include "pair_alignment.h"

#include <string>

namespace stackalign {

// outcome: the pair's, its repeat in working-image pixels; behind: the frames that confirmed
// pairs tie to the later frame (`later`), which may be off with it.
std::string ambiguousPairWarning(const PairOutcome& outcome, float workingScale, const std::string& earlier,
                                 const std::string& later, int behind);

}  // namespace stackalign
