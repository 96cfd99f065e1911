// SPDX-License-Identifier: Apache-2.0
// The forms of STACKALIGN_MEMORY, STACKALIGN_THREADS, STACKALIGN_MOTION and STACKALIGN_REFERENCE:
// what each accepts and what it makes of it.
#include "environment_settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace stackalign {
namespace {

// Runs four parsers over tables or lists of texts, where std::nullopt marks a text that must be
// refused and anything else is the exact value it must give. Accepted and refused spellings stand
// side by side, so a parser that grows more lenient fails as surely as one that grows stricter.
// The tests share only this constant, whose type carries the products below in std::size_t: 4G is
// 4294967296, too large for a 32-bit int.
constexpr std::size_t kKibi = 1024;

TEST(EnvironmentSettings, ByteCounts) {
    const struct {
        const char* text;
        // A fraction of a byte is dropped, so 2.25 gives 2, but a result below one byte is
        // refused: 0.5K gives 512 while 0.5 gives nothing. The last row exceeds a 64-bit count
        // even before its unit is applied.
        std::optional<std::size_t> bytes;
    } table[] = {
        {"1", 1},
        {"123456789", 123456789},
        {"512K", 512 * kKibi},
        {"512k", 512 * kKibi},
        {"512M", 512 * kKibi * kKibi},
        {"4G", 4 * kKibi * kKibi * kKibi},
        {"4g", 4 * kKibi * kKibi * kKibi},
        {"1.5G", 3 * kKibi * kKibi * kKibi / 2},
        {"0.5K", 512},
        {"2.25", 2},
        {"0", std::nullopt},
        {"0G", std::nullopt},
        {"0.5", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"-4G", std::nullopt},
        {"+4G", std::nullopt},
        // The common spellings of the units: with B or iB, in any case, after blanks.
        {"4GB", 4 * kKibi * kKibi * kKibi},
        {"4GiB", 4 * kKibi * kKibi * kKibi},
        {"4gib", 4 * kKibi * kKibi * kKibi},
        {"4 G", 4 * kKibi * kKibi * kKibi},
        {"4\tGB", 4 * kKibi * kKibi * kKibi},
        {"512MB", 512 * kKibi * kKibi},
        {"512 MiB", 512 * kKibi * kKibi},
        {"64kB", 64 * kKibi},
        {"64KiB", 64 * kKibi},
        {"1.5 GiB", 3 * kKibi * kKibi * kKibi / 2},
        {"4096B", 4096},
        {"4096 b", 4096},
        {" 4G", std::nullopt},
        {"4G ", std::nullopt},
        {"4 ", std::nullopt},
        {"4T", std::nullopt},
        {"4TB", std::nullopt},
        {"4iB", std::nullopt},
        {"4GIBS", std::nullopt},
        {"4 G B", std::nullopt},
        {"4GG", std::nullopt},
        {"4Gi", std::nullopt},
        {"4BG", std::nullopt},
        {"GB", std::nullopt},
        {"0.5B", std::nullopt},
        {"4 -G", std::nullopt},
        {"1e9", std::nullopt},
        {"1.", std::nullopt},
        {".5G", std::nullopt},
        {"1,5G", std::nullopt},
        {"four", std::nullopt},
        {"99999999999999999999G", std::nullopt},
    };
    // Comparing the optionals themselves keeps a refusal apart from a count of 0, which no row
    // accepts.
    for (const auto& c : table) EXPECT_EQ(parseByteCount(c.text), c.bytes) << "'" << c.text << "'";
}

TEST(EnvironmentSettings, ThreadCounts) {
    const struct {
        const char* text;
        // The range is 1 to the largest 32-bit int; one more is refused, not wrapped to a negative
        // count. A leading zero does not mean octal: 064 is 64, not 52.
        std::optional<int> threads;
    } table[] = {
        {"1", 1}, {"8", 8}, {"064", 64}, {"2147483647", 2147483647},
        {"0", std::nullopt}, {"-2", std::nullopt}, {"", std::nullopt}, {"2.5", std::nullopt},
        {"4K", std::nullopt}, {"all", std::nullopt}, {" 4", std::nullopt}, {"2147483648", std::nullopt},
    };
    for (const auto& c : table) EXPECT_EQ(parseThreadCount(c.text), c.threads) << "'" << c.text << "'";
}

TEST(EnvironmentSettings, MotionModels) {
    EXPECT_EQ(parseMotionModel("scale-shift"), MotionModel::ScaleShift);
    EXPECT_EQ(parseMotionModel("similarity"), MotionModel::Similarity);
    EXPECT_EQ(parseMotionModel("shift"), MotionModel::Shift);
    // Names match whole and in lower case, so a trailing blank or newline is enough for a refusal.
    for (const char* text : {"", "Similarity", "similarity ", "rotation", "scale_shift", "scale-shift\n", "Shift",
                             "shifts", "translation"})
        EXPECT_EQ(parseMotionModel(text), std::nullopt) << "'" << text << "'";
}

TEST(EnvironmentSettings, References) {
    using Rule = ReferenceSetting::Rule;
    const struct {
        const char* text;
        std::optional<Rule> rule;
        // Stays 0 for the named rules, and is compared there too; in refused rows it is never
        // read.
        int frame;
    } table[] = {
        {"first", Rule::First, 0}, {"middle", Rule::Middle, 0}, {"last", Rule::Last, 0}, {"auto", Rule::Auto, 0},
        {"0", Rule::Frame, 0}, {"7", Rule::Frame, 7}, {"0012", Rule::Frame, 12},
        {"2147483647", Rule::Frame, 2147483647},
        {"", std::nullopt, 0}, {"First", std::nullopt, 0}, {"mid", std::nullopt, 0}, {"middle ", std::nullopt, 0},
        {" 3", std::nullopt, 0}, {"-1", std::nullopt, 0}, {"+3", std::nullopt, 0}, {"1.5", std::nullopt, 0},
        {"3a", std::nullopt, 0}, {"0x3", std::nullopt, 0}, {"auto\n", std::nullopt, 0},
        {"2147483648", std::nullopt, 0}, {"99999999999999999999", std::nullopt, 0},
    };
    for (const auto& c : table) {
        const std::optional<ReferenceSetting> reference = parseReference(c.text);
        // Stops the test on a mismatch, because the lines below dereference both optionals and
        // need them to agree.
        ASSERT_EQ(reference.has_value(), c.rule.has_value()) << "'" << c.text << "'";
        if (!reference) continue;
        EXPECT_EQ(reference->rule, *c.rule) << "'" << c.text << "'";
        // Digits are read as decimal, so 0012 is frame 12. The texts first and 0 both give frame 0
        // and differ only in their rule.
        EXPECT_EQ(reference->frame, c.frame) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace stackalign
