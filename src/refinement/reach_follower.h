// SPDX-License-Identifier: Apache-2.0
// Whether a refinement that must stay near its start is leaving it: its distance from the start
// followed iteration by iteration, and the pace at which it grows.
#pragma once

namespace stackalign::refinement {

// Follows a refinement's distance from its start, iteration by iteration: out of reach once the
// distance passes the limit, or once it has grown on two iterations in a row, the second time by
// at least as much as the first, at a pace that passes the limit within the iterations left. Such
// a refinement is not settling near its start: one of pcb-steps' skip pairs crept away by 0.009,
// 0.014, 0.017, 0.017 ... pixel an iteration for ten iterations of its finest level before it
// passed the limit, while the skip pairs of the photographed and generated stacks that end within
// reach converge in at most seven.
class ReachFollower {
public:
    ReachFollower(double start, double limit) : distance_(start), limit_(limit) {}
    bool outOfReach(double distance, int iterationsLeft) {
        const double moved = distance - distance_;
        const bool growing = moved_ > 0.0 && moved >= moved_;
        distance_ = distance;
        moved_ = moved;
        return distance > limit_ || (growing && distance + moved * iterationsLeft > limit_);
    }

private:
    double distance_;
    double moved_ = 0.0;
    double limit_;
};

}  // namespace stackalign::refinement
