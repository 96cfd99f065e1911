// SPDX-License-Identifier: Apache-2.0
// What the summary line of a run that ended with failures says about its outputs, taken from
// the run's report alone: how many were written, which written ones are suspect and which are
// missing, each by output name and input name; and of any run, the reference frame.
#pragma once

#include "run_report.h"

#include <string>

namespace stackalign {

// "W of N outputs written".
std::string countOutputs(const RunReport& report);

// "suspect: OUTPUT ('INPUT'), ..." for the frames written with a warning or an error, or placed
// by no pair the images confirmed, and "not written: OUTPUT ('INPUT'), ..." for the frames
// without an output, joined by "; "; empty when there are none. Each list names its first few
// frames and counts the rest.
std::string nameDoubtfulOutputs(const RunReport& report);

// "reference: OUTPUT ('INPUT'), REASON": the frame the others were aligned onto and why; empty
// when the frames were not placed.
std::string describeReference(const RunReport& report);

}  // namespace stackalign
