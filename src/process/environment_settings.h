// SPDX-License-Identifier: Apache-2.0
// Settings that batch and cluster users give through the environment: STACKALIGN_THREADS, the
// threads of a run (at most one per processor it may run on), STACKALIGN_MEMORY, its memory
// budget in bytes with an optional unit (K, M or G, binary multiples), STACKALIGN_MOTION, the
// motion model between neighbours (scale-shift or similarity), STACKALIGN_METADATA=exif, the
// inputs' EXIF data carried into the outputs, STACKALIGN_OUTPUT, the directory of the outputs,
// STACKALIGN_CROP=common, outputs cut to the area every frame covers, and STACKALIGN_DEPTH, the
// bits per sample read and written (8 or 16).
#pragma once

#include "run_alignment.h"

#include <cstddef>
#include <optional>
#include <string>

namespace stackalign {

// The variable that names the directory the outputs go into.
constexpr const char* kOutputVariable = "STACKALIGN_OUTPUT";

// A positive whole number that fits an int; nothing for any other text.
std::optional<int> parseThreadCount(const std::string& text);

// A positive number, whole or with a decimal fraction, optionally followed by blanks and a unit,
// rounded down to whole bytes; nothing for any other text or for less than one byte. The units,
// in any case: B (bytes), and K, M or G alone or with B or iB after them (KB, KiB, MB, MiB, GB,
// GiB), all binary multiples of 1024.
std::optional<std::size_t> parseByteCount(const std::string& text);

// "scale-shift" or "similarity", exactly; nothing for any other text.
std::optional<MotionModel> parseMotionModel(const std::string& text);

// "common", exactly: true; nothing for any other text.
std::optional<bool> parseCrop(const std::string& text);

// "8" or "16", exactly (STACKALIGN_DEPTH, the bits per sample read and written); nothing for
// any other text.
std::optional<SampleDepth> parseSampleDepth(const std::string& text);

// Fills the threads and the memory budget that options leave at 0, the motion model, the
// metadata and the sample depth that they leave unset, the output directory they leave empty
// and the crop they leave off, from the environment; threads beyond availableProcessors() are
// lowered to it. Every variable is checked whenever it is set; returns the usage error that
// names the first malformed one, or an empty string.
std::string applyEnvironmentSettings(RunOptions& options);

}  // namespace stackalign
