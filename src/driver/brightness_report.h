// SPDX-License-Identifier: Apache-2.0
// The brightness corrections of a run in its report: each frame's gain field, the rows in the
// order red, green, blue.
#pragma once

#include "gain_field.h"
#include "run_report.h"

#include <vector>

namespace stackalign {

// The value of STACKALIGN_BRIGHTNESS that the report's settings name.
constexpr const char* kBrightnessMatched = "match";

// Frame k's correction as its report gives it, for every frame of corrections that has one
// (those without an output have none); the image's channels are blue, green, red.
void reportBrightness(RunReport& report, const std::vector<GainField>& corrections);

}  // namespace stackalign
