// SPDX-License-Identifier: Apache-2.0
// Following a refinement's distance from its start: given up when it passes the limit, or when
// it grows steadily at a pace that passes the limit within the iterations left; never while it
// settles, however far its first step takes it.
#include "reach_follower.h"

#include <gtest/gtest.h>

#include <vector>

namespace stackalign::refinement {
namespace {

constexpr int kIterations = 12;
constexpr double kLimit = 0.25;

// The iteration (0-based) at which the follower gives up, or -1 when it never does.
int givenUpAt(double start, const std::vector<double>& distances) {
    ReachFollower follower(start, kLimit);
    for (int i = 0; i < static_cast<int>(distances.size()); ++i)
        if (follower.outOfReach(distances[i], kIterations - 1 - i)) return i;
    return -1;
}

struct Case {
    const char* what;
    double start;
    std::vector<double> distances;
    int expected;
};

TEST(ReachFollower, GivesUpWhatLeavesAndKeepsWhatSettles) {
    const std::vector<Case> cases{
        // One of pcb-steps' skip pairs on its finest level: it passed the limit at iteration 9;
        // by iteration 4 it had grown twice, the second time faster.
        {"steady creep", 0.17, {0.1830, 0.1598, 0.1568, 0.1659, 0.1802, 0.1969, 0.2141, 0.2312, 0.2479, 0.2639}, 4},
        // Beetle's skip pairs: a first step of a tenth of a pixel, then settled.
        {"settles after a long first step", 0.10, {0.2244, 0.2292, 0.2291}, -1},
        {"settles while growing more slowly", 0.0, {0.05, 0.09, 0.12, 0.14, 0.15, 0.155}, -1},
        {"grows steadily but stays within", 0.0, {0.01, 0.02, 0.03, 0.04}, -1},
        {"passes the limit at once", 0.0, {0.30}, 0},
        {"passes the limit on a later step", 0.2, {0.21, 0.2, 0.26}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(givenUpAt(c.start, c.distances), c.expected) << c.what;
}

}  // namespace
}  // namespace stackalign::refinement
