// SPDX-License-Identifier: Apache-2.0
#include "environment_settings.h"

#include "processors.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

namespace stackalign {

namespace {

// These names serve both the lookup and the MalformedSetting handed back, so a message names the
// variable that was actually read. The variables without a constant here have theirs in the
// header.
constexpr const char* kThreadsVariable = "STACKALIGN_THREADS";
constexpr const char* kMemoryVariable = "STACKALIGN_MEMORY";
constexpr const char* kMotionVariable = "STACKALIGN_MOTION";
constexpr const char* kMetadataVariable = "STACKALIGN_METADATA";
constexpr const char* kCropVariable = "STACKALIGN_CROP";
constexpr const char* kDepthVariable = "STACKALIGN_DEPTH";
constexpr const char* kAlphaVariable = "STACKALIGN_ALPHA";
constexpr const char* kBrightnessVariable = "STACKALIGN_BRIGHTNESS";
constexpr int kDecimalBase = 10;
constexpr std::size_t kKibi = std::size_t{1} << 10;

// Empty text is refused, and so is any sign, point or blank, so "-1" and "+4" fail. The lambda
// takes unsigned char because std::isdigit is undefined for negative char values.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The digits' value; exact up to 2^64, which is all a byte count needs.
long double digitsValue(const std::string& digits) {
    // Works left to right: "12" gives 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. Floating point makes
    // an overlong number huge instead of wrapping round to a small one, so the callers' range
    // checks can refuse it. Empty text gives 0, and the characters must already be known to be
    // digits.
    long double value = 0;
    for (char c : digits) value = value * kDecimalBase + (c - '0');
    return value;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Only text is raised to upper case, so expected must be given in capitals.
bool equalsIgnoringCase(const std::string& text, const char* expected) {
    std::size_t i = 0;
    for (; expected[i] != '\0'; ++i)
        if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) != expected[i]) return false;
    // Text longer than expected fails here: "KBX" matches both letters of "KB" but has size 3
    // while i is 2.
    return i == text.size();
}

// The multiple that a unit stands for, or 0 when the text is no unit. GB stands for GiB, as G
// does: for a memory budget the difference does not matter, and a user who writes one or the
// other means the same.
std::size_t unitMultiple(const std::string& unit) {
    // Names are compared whole, so the order of the entries does not matter and "K" cannot match
    // "KB". No entry has the multiple 0, which leaves 0 free to mean an unknown unit.
    constexpr std::pair<const char*, std::size_t> kUnits[] = {
        {"B", 1},
        {"K", kKibi}, {"KB", kKibi}, {"KIB", kKibi},
        {"M", kKibi * kKibi}, {"MB", kKibi * kKibi}, {"MIB", kKibi * kKibi},
        {"G", kKibi * kKibi * kKibi}, {"GB", kKibi * kKibi * kKibi}, {"GIB", kKibi * kKibi * kKibi},
    };
    for (const auto& [name, multiple] : kUnits)
        if (equalsIgnoringCase(unit, name)) return multiple;
    return 0;
}

}  // namespace

std::optional<int> parseThreadCount(const std::string& text) {
    if (!allDigits(text)) return std::nullopt;
    const long double value = digitsValue(text);
    // Checked before the cast, because converting a floating-point value that does not fit an int
    // is undefined. "0" is refused here, while "007" passes as 7.
    if (value < 1 || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// Splits the text into number, blanks and unit, then multiplies. For "4 GiB" the number ends at
// index 1, the unit starts at index 2, and 4 * 1073741824 gives 4294967296.
std::optional<std::size_t> parseByteCount(const std::string& text) {
    // The number ends where its digits and point end; blanks may stand between it and a unit.
    const std::size_t numberEnd = std::min(text.find_first_not_of("0123456789."), text.size());
    std::size_t unitStart = numberEnd;
    while (unitStart < text.size() && isBlank(text[unitStart])) ++unitStart;
    const std::string number = text.substr(0, numberEnd);
    // Without a unit the number counts plain bytes.
    std::size_t multiple = 1;
    if (unitStart < text.size()) {
        multiple = unitMultiple(text.substr(unitStart));
        if (multiple == 0) return std::nullopt;
    } else if (unitStart != numberEnd) {
        return std::nullopt;  // blanks and no unit after them
    }
    // Splits at the first point, so a second one lands in the fraction and fails the digit check:
    // "1.2.3" is refused. Without a point, whole takes the entire number.
    const std::size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    // A point needs digits on both sides, so ".5G" and "5.G" are refused, as is a unit with no
    // number before it.
    if (!allDigits(whole) || (point != std::string::npos && !allDigits(fraction))) return std::nullopt;
    // The fraction is read as a whole number and divided by ten once per digit: "25" becomes 25,
    // then 2.5, then 0.25. An empty fraction gives 0.
    long double fractionValue = digitsValue(fraction);
    for (std::size_t i = 0; i < fraction.size(); ++i) fractionValue /= kDecimalBase;
    const long double bytes = (digitsValue(whole) + fractionValue) * multiple;
    // The largest std::size_t may round up when converted to long double, so equality is refused
    // too; otherwise the cast below could overflow. The lower bound applies after the unit: "0.5"
    // is refused, "0.5K" gives 512.
    if (bytes < 1 || bytes >= static_cast<long double>(std::numeric_limits<std::size_t>::max())) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

std::optional<MotionModel> parseMotionModel(const std::string& text) {
    if (text == "scale-shift") return MotionModel::ScaleShift;
    if (text == "similarity") return MotionModel::Similarity;
    if (text == "shift") return MotionModel::Shift;
    return std::nullopt;
}

// A returned value is never false, so callers need only test whether there is one.
std::optional<bool> parseCrop(const std::string& text) {
    if (text == "common") return true;
    return std::nullopt;
}

std::optional<SampleDepth> parseSampleDepth(const std::string& text) {
    if (text == "8") return SampleDepth::Eight;
    if (text == "16") return SampleDepth::Sixteen;
    return std::nullopt;
}

std::optional<ReferenceSetting> parseReference(const std::string& text) {
    using Rule = ReferenceSetting::Rule;
    constexpr std::pair<const char*, Rule> kRules[] = {
        {"first", Rule::First}, {"middle", Rule::Middle}, {"last", Rule::Last}, {"auto", Rule::Auto}};
    // The frame number is 0 for the named rules and carries no meaning there; Rule::Frame alone
    // uses it.
    for (const auto& [name, rule] : kRules)
        if (text == name) return ReferenceSetting{rule, 0};
    // No lower bound is needed, since digits without a sign cannot be negative. Frame 0 is valid
    // here, unlike a thread count of 0.
    if (!allDigits(text) || digitsValue(text) > std::numeric_limits<int>::max()) return std::nullopt;
    return ReferenceSetting{Rule::Frame, static_cast<int>(digitsValue(text))};
}

std::optional<bool> parseBrightness(const std::string& text) {
    if (text == "match") return true;
    return std::nullopt;
}

// An unset variable leaves its field untouched, while one set to empty text is refused as
// malformed. On a malformed value the fields of the variables before it have already been filled,
// so settings is complete only when nothing is returned.
std::optional<MalformedSetting> readEnvironmentSettings(EnvironmentSettings& settings) {
    if (const char* threads = std::getenv(kThreadsVariable)) {
        const std::optional<int> count = parseThreadCount(threads);
        if (!count) return MalformedSetting{kThreadsVariable, "be a positive whole number", threads};
        // Threads beyond the processors add no speed and cost one decoded image each, and many
        // thousands of them would near the system's process limit: the run takes one per
        // processor instead. The outputs do not depend on the number of threads.
        settings.threads = std::min(*count, availableProcessors());
    }
    if (const char* memory = std::getenv(kMemoryVariable)) {
        const std::optional<std::size_t> bytes = parseByteCount(memory);
        if (!bytes)
            return MalformedSetting{
                kMemoryVariable,
                "be a number of bytes, at least one, whole or with a decimal fraction, with an optional unit K, M or G "
                "for binary multiples, or KB, KiB, MB, MiB, GB, GiB or B (such as 4G, 4GB, 4 GiB, 512M or 0.5G)",
                memory};
        settings.memoryBudget = *bytes;
    }
    if (const char* motion = std::getenv(kMotionVariable)) {
        // Stored before it is tested, so a malformed value leaves the field empty, even if it held
        // something before.
        settings.motion = parseMotionModel(motion);
        if (!settings.motion) return MalformedSetting{kMotionVariable, "be scale-shift, similarity or shift", motion};
    }
    if (const char* metadata = std::getenv(kMetadataVariable)) {
        // Made a std::string so that the characters are compared, not the pointers.
        if (std::string(metadata) != "exif") return MalformedSetting{kMetadataVariable, "be exif", metadata};
        settings.exifMetadata = true;
    }
    if (const char* output = std::getenv(kOutputVariable)) {
        // Refused because an empty outputDirectory already means that the variable is unset.
        // Whether the directory exists is not checked here.
        if (*output == '\0') return MalformedSetting{kOutputVariable, "name a directory", ""};
        settings.outputDirectory = output;
    }
    if (const char* crop = std::getenv(kCropVariable)) {
        if (!parseCrop(crop)) return MalformedSetting{kCropVariable, "be common", crop};
        settings.cropToCommonArea = true;
    }
    if (const char* depth = std::getenv(kDepthVariable)) {
        settings.depth = parseSampleDepth(depth);
        if (!settings.depth) return MalformedSetting{kDepthVariable, "be 8 or 16", depth};
    }
    if (const char* reference = std::getenv(kReferenceVariable)) {
        settings.reference = parseReference(reference);
        // Tests whether a setting is present, not its frame number, so "0" is accepted.
        if (!settings.reference)
            return MalformedSetting{kReferenceVariable,
                                    "be first, middle, last, auto or a frame number (0 for the first frame)", reference};
    }
    if (const char* transforms = std::getenv(kTransformsVariable)) {
        if (*transforms == '\0') return MalformedSetting{kTransformsVariable, "name a file", ""};
        settings.transformsFile = transforms;
    }
    if (const char* alpha = std::getenv(kAlphaVariable)) {
        if (std::string(alpha) != "valid") return MalformedSetting{kAlphaVariable, "be valid", alpha};
        settings.validAlpha = true;
    }
    if (const char* brightness = std::getenv(kBrightnessVariable)) {
        if (!parseBrightness(brightness)) return MalformedSetting{kBrightnessVariable, "be match", brightness};
        settings.matchBrightness = true;
    }
    if (const char* mask = std::getenv(kMaskVariable)) {
        if (*mask == '\0') return MalformedSetting{kMaskVariable, "name a file", ""};
        settings.maskFile = mask;
    }
    // Nothing means success here, the opposite of the parsers above.
    return std::nullopt;
}

}  // namespace stackalign
