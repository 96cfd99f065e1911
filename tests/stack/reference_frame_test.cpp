// SPDX-License-Identifier: Apache-2.0
// The reference frame each setting names: the fixed rules, and auto's choice from the groups that
// confirmed pairs link and the frames' detail.
#include "reference_frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>

namespace stackalign {
namespace {

using Rule = ReferenceSetting::Rule;

// Rows are built by aggregate initialization, so member order matters. Rows for the fixed rules
// stop after reference and leave auto's grounds at their defaults.
struct ChoiceCase {
    // Also becomes the test's name suffix, so it must be unique and hold only what GoogleTest
    // accepts in a name: letters, digits and underscores.
    const char* what;
    ReferenceSetting setting;
    int frames;
    std::vector<std::pair<int, int>> confirmed;  // frames linked by a confirmed pair
    std::vector<double> detail;
    int reference;
    // A linked of 0 is auto's answer when no pair is confirmed; the test then compares neither
    // middle nor middleDetailShare.
    int linked = 0, middle = 0;  // auto's grounds
    double middleDetailShare = 1.0;
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name on a failure
// instead of the struct's raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

// Both ends are included: chain(0, 2) gives (0, 1) and (1, 2), which links three frames. Equal
// ends give no pair.
std::vector<std::pair<int, int>> chain(int first, int last) {
    std::vector<std::pair<int, int>> pairs;
    for (int k = first + 1; k <= last; ++k) pairs.emplace_back(k - 1, k);
    return pairs;
}

// Joins two lists without adding a link between them, so chain(0, 2) with chain(4, 7) leaves two
// groups and frame 3 in neither.
std::vector<std::pair<int, int>> joined(std::vector<std::pair<int, int>> a, const std::vector<std::pair<int, int>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ChooseReference : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseReference, TakesTheFrameTheSettingNames) {
    const ChoiceCase& c = GetParam();
    std::vector<PairMeasurement> confirmed;
    // Every pair gets an empty matrix and the same 1.0, so the cases differ in which frames are
    // linked and not in how.
    for (const auto& [earlier, later] : c.confirmed) confirmed.push_back({earlier, later, cv::Mat(), 1.0});
    const ReferenceChoice choice = chooseReference(c.setting, c.frames, confirmed, c.detail);
    EXPECT_EQ(choice.frame, c.reference);
    EXPECT_EQ(choice.grounds.rule, c.setting.rule);
    if (c.setting.rule == Rule::Frame) {
        EXPECT_EQ(choice.grounds.named, c.setting.frame);
    }
    // The fixed rules have no expected grounds beyond the rule itself, and the named frame for
    // Rule::Frame, which is compared as it was set even when it lies beyond the last frame.
    if (c.setting.rule != Rule::Auto) return;
    EXPECT_EQ(choice.grounds.linked, c.linked);
    if (c.linked == 0) return;
    EXPECT_EQ(choice.grounds.middle, c.middle);
    EXPECT_DOUBLE_EQ(choice.grounds.middleDetailShare, c.middleDetailShare);
}

const std::vector<double> kEven(8, 1.0);

// Takes the list by value, so kEven stays unchanged and calls can be nested to alter several
// frames. at() throws for a frame outside the list.
std::vector<double> withDetail(std::vector<double> detail, int frame, double value) {
    detail.at(frame) = value;
    return detail;
}

// In auto's rows the middle of a group of n is its element (n - 1) / 2, counted from 0: frames 1
// to 7 give element 3, which is frame 4. With frame 3 blurred, 2 and 4 are equally near and the
// earlier is expected; with 2 blurred as well, it is 4. The share compares the middle with the
// sharpest frame of its group: 0.6 stays 0.6 although frame 0, outside the group, has 10.
INSTANTIATE_TEST_SUITE_P(
    Settings, ChooseReference,
    testing::Values(
        ChoiceCase{"First", {Rule::First, 0}, 8, chain(0, 7), kEven, 0},
        ChoiceCase{"MiddleOfEight", {Rule::Middle, 0}, 8, chain(0, 7), kEven, 3},
        ChoiceCase{"MiddleOfSeven", {Rule::Middle, 0}, 7, chain(0, 6), kEven, 3},
        ChoiceCase{"MiddleOfOne", {Rule::Middle, 0}, 1, {}, {}, 0},
        ChoiceCase{"Last", {Rule::Last, 0}, 8, chain(0, 7), kEven, 7},
        ChoiceCase{"Frame", {Rule::Frame, 5}, 8, chain(0, 7), kEven, 5},
        ChoiceCase{"FrameBeyondTheFramesRead", {Rule::Frame, 20}, 8, chain(0, 7), kEven, 7},
        // The fixed rules take their frame whatever the pairs: also one that no pair links.
        ChoiceCase{"MiddleLinkedToNone", {Rule::Middle, 0}, 8, joined(chain(0, 2), chain(4, 7)), kEven, 3},
        ChoiceCase{"AutoAllLinked", {Rule::Auto, 0}, 8, chain(0, 7), kEven, 3, 8, 3},
        ChoiceCase{"AutoWithoutDetail", {Rule::Auto, 0}, 8, chain(0, 7), {}, 3, 8, 3},
        ChoiceCase{"AutoFirstLinkedToNone", {Rule::Auto, 0}, 8, chain(1, 7), kEven, 4, 7, 4},
        ChoiceCase{"AutoTheLargerGroup", {Rule::Auto, 0}, 8, joined(chain(0, 2), chain(3, 7)), kEven, 5, 5, 5},
        ChoiceCase{"AutoTheFirstOfGroupsAsLarge", {Rule::Auto, 0}, 8, joined(chain(0, 3), chain(4, 7)), kEven, 1, 4, 1},
        // Frame 2 linked to none, frames 1 and 3 by a bridge: the group is 0, 1, 3, 4.
        ChoiceCase{"AutoAGroupWithAGap", {Rule::Auto, 0}, 5, {{0, 1}, {1, 3}, {3, 4}}, {1, 1, 1, 1, 1}, 1, 4, 1},
        ChoiceCase{"AutoPassesOverABlurredMiddle", {Rule::Auto, 0}, 8, chain(0, 7), withDetail(kEven, 3, 0.3), 2, 8, 3,
                   0.3},
        ChoiceCase{"AutoPassesOverTwoBlurredFrames", {Rule::Auto, 0}, 8, chain(0, 7),
                   withDetail(withDetail(kEven, 3, 0.2), 2, 0.4), 4, 8, 3, 0.2},
        // Half the sharpest one's detail is sharp enough; sharpness is against the group's sharpest.
        ChoiceCase{"AutoHalfTheDetailIsSharp", {Rule::Auto, 0}, 8, chain(0, 7), withDetail(kEven, 3, 0.5), 3, 8, 3, 0.5},
        ChoiceCase{"AutoSharpestOutsideTheGroupDoesNotCount", {Rule::Auto, 0}, 8, chain(1, 7),
                   withDetail(withDetail(kEven, 0, 10.0), 4, 0.6), 4, 7, 4, 0.6},
        ChoiceCase{"AutoWithoutConfirmedPairs", {Rule::Auto, 0}, 8, {}, kEven, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
