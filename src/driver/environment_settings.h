// SPDX-License-Identifier: Apache-2.0
// Settings that batch and cluster users give through the environment: STACKALIGN_THREADS, the
// threads of a run, and STACKALIGN_MEMORY, its memory budget in bytes with an optional K, M or
// G suffix.
#pragma once

#include "run_alignment.h"

#include <cstddef>
#include <optional>
#include <string>

namespace stackalign {

// A positive whole number that fits an int; nothing for any other text.
std::optional<int> parseThreadCount(const std::string& text);

// A positive number, whole or with a decimal fraction, with an optional suffix K, M or G (any
// case; binary multiples), rounded down to whole bytes; nothing for any other text or for less
// than one byte.
std::optional<std::size_t> parseByteCount(const std::string& text);

// Fills the threads and the memory budget that options leave at 0 from the environment. Both
// variables are checked whenever they are set; returns the usage error that names the first
// malformed one, or an empty string.
std::string applyEnvironmentSettings(RunOptions& options);

}  // namespace stackalign
