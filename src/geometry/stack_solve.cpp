// SPDX-License-Identifier: Apache-2.0
// Every frame's transform onto the reference from all the pairs measured between frames. A map
// z -> A z + U of the plane is held as two complex numbers; composing maps multiplies the A and
// carries the shifts through them, so in log A the pairs add up linearly, and once the A are
// known so do the shifts. Shifts are taken about the centre of the reference, where they do not
// depend on the scale.
#include "stack_solve.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <deque>

namespace stackalign {
namespace {

using Complex = std::complex<double>;

// z -> A z + U.
struct Map {
    Complex A{1.0, 0.0};
    Complex U{0.0, 0.0};
};

// Beyond this many deviations of the residuals (and beyond kLeastGate pixels), a pair counts
// less the further it lies: a pair that the other pairs contradict does not pull the frames.
constexpr double kGateDeviations = 4.0;
constexpr double kLeastGate = 1.0;
constexpr int kRobustRounds = 8;
// The deviation of a normal distribution from the median of its magnitudes.
constexpr double kMedianToDeviation = 1.4826;

Map mapOf(const cv::Mat& m) {
    return {{m.at<float>(0, 0), m.at<float>(1, 0)}, {m.at<float>(0, 2), m.at<float>(1, 2)}};
}

Transform transformOf(const Map& map) {
    Transform t = cv::Mat::zeros(2, 3, CV_32F);
    t.at<float>(0, 0) = static_cast<float>(map.A.real());
    t.at<float>(0, 1) = static_cast<float>(-map.A.imag());
    t.at<float>(1, 0) = static_cast<float>(map.A.imag());
    t.at<float>(1, 1) = static_cast<float>(map.A.real());
    t.at<float>(0, 2) = static_cast<float>(map.U.real());
    t.at<float>(1, 2) = static_cast<float>(map.U.imag());
    return t;
}

Map compose(const Map& outer, const Map& inner) { return {outer.A * inner.A, outer.A * inner.U + outer.U}; }

Map inverse(const Map& map) { return {1.0 / map.A, -map.U / map.A}; }

// Largest distance over the corners of `size` between where the two maps put them.
double cornerDistance(const Map& a, const Map& b, cv::Size size) {
    double largest = 0.0;
    for (const double x : {0.0, size.width - 1.0})
        for (const double y : {0.0, size.height - 1.0}) {
            const Complex z(x, y);
            largest = std::max(largest, std::abs((a.A * z + a.U) - (b.A * z + b.U)));
        }
    return largest;
}

struct Measured {
    int earlier, later;
    Map pair;
    cv::Size laterSize;
    double shiftWeight;
};

// The frames that measurements link to `anchor` and that are not placed yet, anchor first.
std::vector<int> componentOf(int anchor, const std::vector<Measured>& measured, const std::vector<bool>& placed) {
    std::vector<bool> in(placed.size(), false);
    std::vector<int> members{anchor};
    in[anchor] = true;
    std::deque<int> open{anchor};
    while (!open.empty()) {
        const int f = open.front();
        open.pop_front();
        for (const Measured& m : measured) {
            const int other = m.earlier == f ? m.later : m.later == f ? m.earlier : -1;
            if (other < 0 || in[other] || placed[other]) continue;
            in[other] = true;
            members.push_back(other);
            open.push_back(other);
        }
    }
    std::sort(members.begin() + 1, members.end());
    return members;
}

// Weighted least squares over one component, its anchor's map fixed: first log A along every
// pair, then the centred shifts with the A found, each pair's weight there times its
// shiftWeight. `index` numbers the unknown frames (the anchor -1, frames outside the component
// -2).
class ComponentSolve {
public:
    ComponentSolve(const std::vector<int>& members, const std::vector<const Measured*>& pairs, Complex centre)
        : members_(members), pairs_(pairs), centre_(centre) {}

    std::vector<Map> solve(const Map& anchor, const std::vector<double>& weights, std::vector<Map> maps) const {
        const int unknowns = static_cast<int>(members_.size()) - 1;
        std::vector<int> index(maps.size(), -2);
        index[members_.front()] = -1;
        for (int u = 0; u < unknowns; ++u) index[members_[u + 1]] = u;
        cv::Mat normal = cv::Mat::zeros(unknowns, unknowns, CV_64F);
        cv::Mat shiftNormal = normal.clone();
        std::vector<double> shiftWeights(weights.size());
        for (std::size_t p = 0; p < pairs_.size(); ++p) {
            shiftWeights[p] = weights[p] * pairs_[p]->shiftWeight;
            addDifference(normal, index[pairs_[p]->later], index[pairs_[p]->earlier], weights[p]);
            addDifference(shiftNormal, index[pairs_[p]->later], index[pairs_[p]->earlier], shiftWeights[p]);
        }

        // log A_later - log A_earlier = log S
        const Complex anchorLog = std::log(anchor.A);
        cv::Mat rhs = cv::Mat::zeros(unknowns, 2, CV_64F);
        for (std::size_t p = 0; p < pairs_.size(); ++p)
            addRightHandSide(rhs, index[pairs_[p]->later], index[pairs_[p]->earlier], std::log(pairs_[p]->pair.A),
                             anchorLog, weights[p]);
        cv::Mat logs;
        cv::solve(normal, rhs, logs, cv::DECOMP_CHOLESKY);
        maps[members_.front()] = anchor;
        for (int u = 0; u < unknowns; ++u)
            maps[members_[u + 1]].A = std::exp(Complex(logs.at<double>(u, 0), logs.at<double>(u, 1)));

        // U'_later - U'_earlier = A_earlier t', with U' = A c + U - c the shift about the centre.
        const Complex anchorShift = centred(anchor);
        rhs = cv::Mat::zeros(unknowns, 2, CV_64F);
        for (std::size_t p = 0; p < pairs_.size(); ++p) {
            const Measured& m = *pairs_[p];
            addRightHandSide(rhs, index[m.later], index[m.earlier], maps[m.earlier].A * centred(m.pair), anchorShift,
                             shiftWeights[p]);
        }
        cv::Mat shifts;
        cv::solve(shiftNormal, rhs, shifts, cv::DECOMP_CHOLESKY);
        for (int u = 0; u < unknowns; ++u) {
            Map& map = maps[members_[u + 1]];
            map.U = Complex(shifts.at<double>(u, 0), shifts.at<double>(u, 1)) - map.A * centre_ + centre_;
        }
        return maps;
    }

private:
    Complex centred(const Map& map) const { return map.A * centre_ + map.U - centre_; }

    // The normal equations of x_later - x_earlier, an index below 0 being a known value.
    static void addDifference(cv::Mat& normal, int later, int earlier, double w) {
        if (later >= 0) normal.at<double>(later, later) += w;
        if (earlier >= 0) normal.at<double>(earlier, earlier) += w;
        if (later >= 0 && earlier >= 0) {
            normal.at<double>(later, earlier) -= w;
            normal.at<double>(earlier, later) -= w;
        }
    }

    static void addRightHandSide(cv::Mat& rhs, int later, int earlier, Complex measured, Complex anchorValue,
                                 double w) {
        // A known end moves its value to the measured side.
        if (earlier == -1) measured += anchorValue;
        if (later == -1) measured -= anchorValue;
        if (later >= 0) {
            rhs.at<double>(later, 0) += w * measured.real();
            rhs.at<double>(later, 1) += w * measured.imag();
        }
        if (earlier >= 0) {
            rhs.at<double>(earlier, 0) -= w * measured.real();
            rhs.at<double>(earlier, 1) -= w * measured.imag();
        }
    }

    const std::vector<int>& members_;
    const std::vector<const Measured*>& pairs_;
    Complex centre_;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Solves one component robustly: pairs far beyond the residuals' spread weigh less, round by
// round. Stores the maps, each pair's residual and whether it was kept.
void solveComponent(const std::vector<int>& members, const std::vector<Measured>& measured, Complex centre,
                    std::vector<Map>& maps, std::vector<double>& residuals, std::vector<bool>& kept) {
    std::vector<bool> member(maps.size(), false);
    for (const int f : members) member[f] = true;
    std::vector<const Measured*> pairs;
    std::vector<std::size_t> which;
    for (std::size_t p = 0; p < measured.size(); ++p)
        if (member[measured[p].earlier] && member[measured[p].later]) {
            pairs.push_back(&measured[p]);
            which.push_back(p);
        }
    if (members.size() < 2) return;
    const ComponentSolve component(members, pairs, centre);
    std::vector<double> weights(pairs.size(), 1.0), r(pairs.size(), 0.0);
    double gate = kLeastGate;
    for (int round = 0; round < kRobustRounds; ++round) {
        maps = component.solve(maps[members.front()], weights, maps);
        for (std::size_t p = 0; p < pairs.size(); ++p)
            r[p] = cornerDistance(compose(maps[pairs[p]->earlier], pairs[p]->pair), maps[pairs[p]->later],
                                  pairs[p]->laterSize);
        gate = std::max(kLeastGate, kGateDeviations * kMedianToDeviation * median(r));
        std::vector<double> next(pairs.size());
        for (std::size_t p = 0; p < pairs.size(); ++p) next[p] = r[p] <= gate ? 1.0 : (gate / r[p]) * (gate / r[p]);
        if (next == weights) break;
        weights = next;
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        residuals[which[p]] = r[p];
        kept[which[p]] = r[p] <= gate;
    }
}

// The frames in the order their components are solved: the reference, the frames after it
// outwards, then the frames before it inwards to frame 0. Each frame but the reference hangs on
// its neighbour on the reference's side, which comes before it.
std::vector<int> outwardsFrom(int reference, int frames) {
    std::vector<int> order;
    for (int f = reference; f < frames; ++f) order.push_back(f);
    for (int f = reference - 1; f >= 0; --f) order.push_back(f);
    return order;
}

}  // namespace

StackSolution solveStack(int frames, const std::vector<PairMeasurement>& measurements,
                         const std::vector<cv::Mat>& fallback, const std::vector<cv::Size>& sizes, int reference) {
    StackSolution solution;
    if (frames <= 0) return solution;
    std::vector<Measured> measured;
    for (const PairMeasurement& m : measurements)
        measured.push_back({m.earlier, m.later, mapOf(m.pair), sizes.at(m.later), m.shiftWeight});
    const cv::Size referenceSize = sizes.at(reference);
    const Complex centre((referenceSize.width - 1) / 2.0, (referenceSize.height - 1) / 2.0);
    std::vector<Map> maps(frames);
    std::vector<bool> placed(frames, false);
    solution.pairResidual.assign(measured.size(), 0.0);
    solution.kept.assign(measured.size(), false);
    solution.placed.assign(frames, false);
    solution.anchor.assign(frames, reference);
    // The reference's component first; then each frame left out, hung on its neighbour on the
    // reference's side by the fallback between them, with the frames that measurements link to it.
    for (const int anchor : outwardsFrom(reference, frames)) {
        if (placed[anchor]) continue;
        if (anchor > reference) maps[anchor] = compose(maps[anchor - 1], mapOf(fallback.at(anchor)));
        if (anchor < reference) maps[anchor] = compose(maps[anchor + 1], inverse(mapOf(fallback.at(anchor + 1))));
        const std::vector<int> members = componentOf(anchor, measured, placed);
        solveComponent(members, measured, centre, maps, solution.pairResidual, solution.kept);
        for (const int f : members) {
            placed[f] = true;
            solution.placed[f] = anchor == reference;
            solution.anchor[f] = anchor;
        }
    }
    solution.frameResidual.assign(frames, 0.0);
    for (std::size_t p = 0; p < measured.size(); ++p) {
        if (!solution.kept[p]) continue;
        for (const int f : {measured[p].earlier, measured[p].later})
            solution.frameResidual[f] = std::max(solution.frameResidual[f], solution.pairResidual[p]);
    }
    for (const Map& map : maps) solution.transforms.push_back(transformOf(map));
    return solution;
}

}  // namespace stackalign
