// SPDX-License-Identifier: Apache-2.0
#include "environment_settings.h"

#include "console.h"
#include "output_directory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace stackalign {

namespace {

// Each variable below fills a setting that the options leave open. The names are also put at the
// head of the error texts, so lookup and message cannot drift apart.
constexpr const char* kThreadsVariable = "STACKALIGN_THREADS";
constexpr const char* kMemoryVariable = "STACKALIGN_MEMORY";
constexpr const char* kMotionVariable = "STACKALIGN_MOTION";
constexpr const char* kMetadataVariable = "STACKALIGN_METADATA";
constexpr const char* kCropVariable = "STACKALIGN_CROP";
constexpr const char* kDepthVariable = "STACKALIGN_DEPTH";
constexpr int kDecimalBase = 10;
constexpr std::size_t kKibi = std::size_t{1} << 10;

// Empty text is refused here because all_of is true for an empty range. Signs, spaces and points
// fail too. The lambda takes unsigned char since isdigit is undefined for negative char values.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The digits' value; exact up to 2^64, which is all a byte count needs.
long double digitsValue(const std::string& digits) {
    // Expects digits alone; an empty string gives 0, which parseByteCount relies on when there is
    // no fraction.
    long double value = 0;
    for (char c : digits) value = value * kDecimalBase + (c - '0');
    return value;
}

// Returns 0 for a character that is no suffix, which the caller uses as its test; a real multiple
// is never 0.
std::size_t suffixMultiple(char suffix) {
    switch (std::toupper(static_cast<unsigned char>(suffix))) {
        case 'K': return kKibi;
        case 'M': return kKibi * kKibi;
        case 'G': return kKibi * kKibi * kKibi;
        default: return 0;
    }
}

}  // namespace

std::optional<int> parseThreadCount(const std::string& text) {
    if (!allDigits(text)) return std::nullopt;
    const long double value = digitsValue(text);
    // The range is checked while the value is still a long double, since casting a number beyond
    // int would be undefined. "0" is refused here.
    if (value < 1 || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::size_t> parseByteCount(const std::string& text) {
    std::string number = text;
    std::size_t multiple = 1;
    // The emptiness test comes first because back() needs at least one character. A lone "K"
    // leaves an empty number, which the digit check below refuses.
    if (!number.empty() && suffixMultiple(number.back()) != 0) {
        multiple = suffixMultiple(number.back());
        number.pop_back();
    }
    const std::size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    // With a point, digits are needed on both sides: ".5", "5." and "1.2.3" are all refused.
    if (!allDigits(whole) || (point != std::string::npos && !allDigits(fraction))) return std::nullopt;
    long double fractionValue = digitsValue(fraction);
    // Divides once per digit, so leading zeros count: "05" becomes 5, then 0.5, then 0.05. For
    // "1.5K" the result is (1 + 0.5) * 1024 = 1536 bytes.
    for (std::size_t i = 0; i < fraction.size(); ++i) fractionValue /= kDecimalBase;
    const long double bytes = (digitsValue(whole) + fractionValue) * multiple;
    // The upper test is >= because the largest size_t may round up to 2^64 as a long double, and
    // casting that back would be undefined.
    if (bytes < 1 || bytes >= static_cast<long double>(std::numeric_limits<std::size_t>::max())) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

std::optional<MotionModel> parseMotionModel(const std::string& text) {
    if (text == "scale-shift") return MotionModel::ScaleShift;
    if (text == "similarity") return MotionModel::Similarity;
    return std::nullopt;
}

// Yields true or nothing, never false, so the caller needs to test just whether a value is
// present.
std::optional<bool> parseCrop(const std::string& text) {
    if (text == "common") return true;
    return std::nullopt;
}

std::optional<SampleDepth> parseSampleDepth(const std::string& text) {
    if (text == "8") return SampleDepth::Eight;
    if (text == "16") return SampleDepth::Sixteen;
    return std::nullopt;
}

// Each variable is parsed before the option is looked at, so a malformed one is an error even
// where the option is already set. An option that is set wins: with threads at 4,
// STACKALIGN_THREADS=8 changes nothing. On an error, settings filled by earlier blocks stay
// filled.
std::string applyEnvironmentSettings(RunOptions& options) {
    if (const char* threads = std::getenv(kThreadsVariable)) {
        const std::optional<int> count = parseThreadCount(threads);
        if (!count) return std::string(kThreadsVariable) + " must be a positive whole number, not " + quoted(threads);
        if (options.threads <= 0) options.threads = *count;
    }
    if (const char* memory = std::getenv(kMemoryVariable)) {
        const std::optional<std::size_t> bytes = parseByteCount(memory);
        if (!bytes)
            return std::string(kMemoryVariable) +
                   " must be a number of bytes, at least one, whole or with a decimal fraction, with an optional "
                   "suffix K, M or G for binary multiples (such as 4G, 512M or 0.5G), not " +
                   quoted(memory);
        // 0 stands for "not given"; parseByteCount never returns it, so a budget from the
        // environment cannot be mistaken for an unset one.
        if (options.memoryBudget == 0) options.memoryBudget = *bytes;
    }
    if (const char* motion = std::getenv(kMotionVariable)) {
        const std::optional<MotionModel> model = parseMotionModel(motion);
        if (!model) return std::string(kMotionVariable) + " must be scale-shift or similarity, not " + quoted(motion);
        if (!options.motion) options.motion = *model;
    }
    if (const char* metadata = std::getenv(kMetadataVariable)) {
        if (std::string(metadata) != "exif")
            return std::string(kMetadataVariable) + " must be exif, not " + quoted(metadata);
        if (!options.exifMetadata) options.exifMetadata = true;
    }
    if (const char* output = std::getenv(kOutputVariable)) {
        if (*output == '\0') return std::string(kOutputVariable) + " must name a directory, not ''";
        if (options.outputDirectory.empty()) options.outputDirectory = output;
    }
    if (const char* crop = std::getenv(kCropVariable)) {
        if (!parseCrop(crop)) return std::string(kCropVariable) + " must be common, not " + quoted(crop);
        // Needs no test of the option first: the variable can turn cropping on but not off.
        options.cropToCommonArea = true;
    }
    if (const char* depth = std::getenv(kDepthVariable)) {
        const std::optional<SampleDepth> bits = parseSampleDepth(depth);
        if (!bits) return std::string(kDepthVariable) + " must be 8 or 16, not " + quoted(depth);
        if (!options.depth) options.depth = *bits;
    }
    return {};
}

}  // namespace stackalign
