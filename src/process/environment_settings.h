// SPDX-License-Identifier: Apache-2.0
// Settings that batch and cluster users give through the environment: STACKALIGN_THREADS, the
// threads of a run (at most one per processor it may run on), STACKALIGN_MEMORY, its memory
// budget in bytes with an optional unit (K, M or G, binary multiples), STACKALIGN_MOTION, the
// motion model between neighbours (scale-shift, similarity or shift), STACKALIGN_METADATA=exif, the
// inputs' EXIF data carried into the outputs, STACKALIGN_OUTPUT, the directory of the outputs,
// STACKALIGN_CROP=common, outputs cut to the area every frame covers, STACKALIGN_DEPTH, the
// bits per sample read and written (8 or 16), STACKALIGN_REFERENCE, the frame the others are
// aligned onto, STACKALIGN_TRANSFORMS, an earlier run's report whose transforms are applied,
// STACKALIGN_ALPHA=valid, outputs whose alpha channel marks the pixels interpolated from their own
// frame, STACKALIGN_BRIGHTNESS=match, every output's brightness and colour matched to the
// reference's, and STACKALIGN_MASK, an image of where the estimation may look. Each is read and
// checked here; what a run makes of them is the run's.
#pragma once

#include "types.h"

#include <cstddef>
#include <optional>
#include <string>

namespace stackalign {

// The variable that names the directory the outputs go into.
constexpr const char* kOutputVariable = "STACKALIGN_OUTPUT";
// The variable that names the reference frame (its frame number is checked against the stack by
// the run).
constexpr const char* kReferenceVariable = "STACKALIGN_REFERENCE";
// The variable that names an earlier run's report whose transforms the run applies.
constexpr const char* kTransformsVariable = "STACKALIGN_TRANSFORMS";
// The variable that names the image of where in every frame the estimation may look.
constexpr const char* kMaskVariable = "STACKALIGN_MASK";

// A positive whole number that fits an int; nothing for any other text.
std::optional<int> parseThreadCount(const std::string& text);

// A positive number, whole or with a decimal fraction, optionally followed by blanks and a unit,
// rounded down to whole bytes; nothing for any other text or for less than one byte. The units,
// in any case: B (bytes), and K, M or G alone or with B or iB after them (KB, KiB, MB, MiB, GB,
// GiB), all binary multiples of 1024.
std::optional<std::size_t> parseByteCount(const std::string& text);

// "scale-shift", "similarity" or "shift", exactly; nothing for any other text.
std::optional<MotionModel> parseMotionModel(const std::string& text);

// "common", exactly: true; nothing for any other text.
std::optional<bool> parseCrop(const std::string& text);

// "8" or "16", exactly (STACKALIGN_DEPTH, the bits per sample read and written); nothing for
// any other text.
std::optional<SampleDepth> parseSampleDepth(const std::string& text);

// "first", "middle", "last" or "auto", exactly, or a frame number: decimal digits (leading zeros
// allowed, as in the outputs' names) of a value that fits an int; nothing for any other text.
std::optional<ReferenceSetting> parseReference(const std::string& text);

// "match", exactly (STACKALIGN_BRIGHTNESS): true; nothing for any other text.
std::optional<bool> parseBrightness(const std::string& text);

// What the environment sets, each variable as its form gives it; unset: nothing (false, empty).
struct EnvironmentSettings {
    std::optional<int> threads;  // lowered to availableProcessors()
    std::optional<std::size_t> memoryBudget;
    std::optional<MotionModel> motion;
    bool exifMetadata = false;
    std::string outputDirectory;
    bool cropToCommonArea = false;
    std::optional<SampleDepth> depth;
    std::optional<ReferenceSetting> reference;
    std::string transformsFile;
    bool validAlpha = false;
    bool matchBrightness = false;
    std::string maskFile;
};

// A variable whose value has not the form it must have: "VARIABLE must REQUIREMENT, not 'VALUE'"
// tells the user so.
struct MalformedSetting {
    std::string variable;
    std::string requirement;  // "be a positive whole number", "name a directory", ...
    std::string value;
};

// Reads every variable that is set into settings, in the order above; nothing when each has its
// form, otherwise the first malformed one (the variables after it are not read).
std::optional<MalformedSetting> readEnvironmentSettings(EnvironmentSettings& settings);

}  // namespace stackalign
