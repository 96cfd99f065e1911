// SPDX-License-Identifier: Apache-2.0
#include "repeating_pattern.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace stackalign {
namespace {

// The share of the energy of the twice-reduced copy that its strongest frequency (and its
// mirror) holds, below which nothing repeats: ordinary generated frames hold at most 0.001,
// the photographed stacks 0.0017 (beetle), 0.0032 (dome) and 0.035 (the circuit boards); a
// checkerboard over 30% of a generated frame 0.03 and more.
constexpr double kLeastPeakShare = 0.005;
// Twice-reduced pixels: nearer shifts lie within the main lobe of the band-passed image's own
// autocorrelation, which any texture has.
constexpr int kLeastRepeat = 2;
// Twice-reduced pixels searched either way (and at most a quarter of each side): beyond, a repeat
// is longer than any motion between neighbouring frames is mistaken for.
constexpr int kLongestLag = 32;
// The autocorrelation of a clear repeat, the share of the image's contrast that the repeating
// pattern carries: beyond the main lobe ordinary texture stays below 0.09 (generated frames and
// the photographed stacks but the circuit boards, which reach 0.64 with a row of pads), a
// checkerboard over 30% of a generated frame reaches 0.45 and more.
constexpr double kRepeatLevel = 0.3;
// Of the peaks nearly as strong as the strongest, the shortest is a repeat; longer ones are its
// multiples and sums.
constexpr double kNearlyAsStrong = 0.8;
// A second repeat turns at least this far (the sine of the angle) from the first.
constexpr double kIndependent = 0.5;

struct Peak {
    cv::Point2d shift;  // twice-reduced pixels, between pixels
    double level = 0.0;
};

// The largest length up to n that the transform takes quickly: 2^a 3^b, or 5 times that.
int quickTransformLength(int n) {
    const auto quick = [](int m) {
        while (m % 2 == 0) m /= 2;
        while (m % 3 == 0) m /= 3;
        return m == 1 || m == 5;
    };
    while (n > 1 && !quick(n)) --n;
    return n;
}

// The bands reduced once more, cut about their centre to lengths the transform takes quickly,
// their mean taken off.
cv::Mat reducedForTransform(const cv::Mat& bands) {
    cv::Mat half;
    const cv::Mat even = bands(cv::Rect(0, 0, bands.cols / 2 * 2, bands.rows / 2 * 2));  // halved exactly
    cv::resize(even, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const cv::Size size(quickTransformLength(half.cols), quickTransformLength(half.rows));
    const cv::Mat cut =
        half(cv::Rect((half.cols - size.width) / 2, (half.rows - size.height) / 2, size.width, size.height));
    cv::Mat centred;
    cv::subtract(cut, cv::mean(cut), centred);
    return centred;
}

// The autocorrelation of an image of `size` from its power spectrum (packed as the transform
// packs it), for shifts up to lag columns and lagY rows either way: a (2 lagY + 1) x (2 lag + 1)
// map, shift 0 at its centre, each shift's sum (taken around the borders) over the image's
// energy and the share of the image that overlaps itself without going around.
cv::Mat autocorrelation(const cv::Mat& power, cv::Size size, int lag, int lagY) {
    cv::Mat sums;
    cv::idft(power, sums, cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
    cv::Mat map(2 * lagY + 1, 2 * lag + 1, CV_64F, cv::Scalar(0));
    const double energy = sums.at<float>(0, 0);
    if (!(energy > 0.0)) return map;
    for (int dy = -lagY; dy <= lagY; ++dy)
        for (int dx = -lag; dx <= lag; ++dx) {
            const double share = (1.0 - std::abs(dx) / static_cast<double>(size.width)) *
                                 (1.0 - std::abs(dy) / static_cast<double>(size.height));
            const float sum = sums.at<float>((dy + size.height) % size.height, (dx + size.width) % size.width);
            map.at<double>(dy + lagY, dx + lag) = sum / (energy * share);
        }
    return map;
}

// Where between pixels a peak lies along one axis, from its level and its two neighbours'.
double vertexOffset(double before, double at, double after) {
    const double curve = before - 2.0 * at + after;
    return curve < 0.0 ? std::clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
}

// The local maxima of the map beyond the main lobe that reach kRepeatLevel.
std::vector<Peak> peaksOf(const cv::Mat& map) {
    const int lag = map.cols / 2, lagY = map.rows / 2;
    std::vector<Peak> peaks;
    for (int y = 1; y + 1 < map.rows; ++y)
        for (int x = 1; x + 1 < map.cols; ++x) {
            const double level = map.at<double>(y, x);
            const int dx = x - lag, dy = y - lagY;
            if (level < kRepeatLevel || dx * dx + dy * dy < kLeastRepeat * kLeastRepeat) continue;
            bool highest = true;
            for (int v = -1; v <= 1 && highest; ++v)
                for (int u = -1; u <= 1 && highest; ++u)
                    if ((u != 0 || v != 0) && map.at<double>(y + v, x + u) > level) highest = false;
            if (!highest) continue;
            const double ox = vertexOffset(map.at<double>(y, x - 1), level, map.at<double>(y, x + 1));
            const double oy = vertexOffset(map.at<double>(y - 1, x), level, map.at<double>(y + 1, x));
            peaks.push_back({{dx + ox, dy + oy}, level});
        }
    return peaks;
}

double lengthOf(cv::Point2d p) { return std::hypot(p.x, p.y); }

// Of the peaks that pass `accept` and are nearly as strong as the strongest of them, the
// shortest; none when none passes.
template <typename Accept>
const Peak* shortestStrong(const std::vector<Peak>& peaks, Accept accept) {
    double strongest = 0.0;
    for (const Peak& p : peaks)
        if (accept(p)) strongest = std::max(strongest, p.level);
    const Peak* best = nullptr;
    for (const Peak& p : peaks)
        if (accept(p) && p.level >= kNearlyAsStrong * strongest && (!best || lengthOf(p.shift) < lengthOf(best->shift)))
            best = &p;
    return best;
}

// 1 - agreement, at least a little above 0 (frames that agree exactly).
double disagreement(double agreement) { return std::max(1.0 - agreement, 1e-6); }

}  // namespace

double RepeatLattice::shortest() const { return basis.empty() ? 0.0 : lengthOf(basis.front()); }

RepeatLattice repeatLatticeOf(const AgreementImage& image) {
    constexpr int kReduction = 2;  // reduced pixels per twice-reduced pixel
    constexpr int kLagsPerSide = 4;  // lags up to a quarter of each side
    if (std::min(image.bands.cols, image.bands.rows) < kReduction * kLagsPerSide * (kLeastRepeat + 1)) return {};
    const cv::Mat reduced = reducedForTransform(image.bands);
    const int lag = std::min(kLongestLag, reduced.cols / kLagsPerSide);
    const int lagY = std::min(kLongestLag, reduced.rows / kLagsPerSide);
    if (std::min(lag, lagY) <= kLeastRepeat) return {};
    cv::Mat spectrum, power;
    cv::dft(reduced, spectrum);
    cv::mulSpectrums(spectrum, spectrum, power, 0, true);
    // The transform's sums are those of the image times its number of pixels (Parseval's).
    const double energy = cv::norm(reduced, cv::NORM_L2SQR) * static_cast<double>(reduced.total());
    double strongest = 0.0;
    cv::minMaxLoc(power, nullptr, &strongest);
    if (!(2.0 * strongest >= kLeastPeakShare * energy)) return {};
    const std::vector<Peak> peaks = peaksOf(autocorrelation(power, reduced.size(), lag, lagY));
    RepeatLattice lattice;
    const Peak* first = shortestStrong(peaks, [](const Peak&) { return true; });
    if (!first) return lattice;
    const cv::Point2d u = first->shift;
    const Peak* second = shortestStrong(peaks, [&](const Peak& p) {
        return std::abs(u.x * p.shift.y - u.y * p.shift.x) >= kIndependent * lengthOf(u) * lengthOf(p.shift);
    });
    for (const Peak* p : {first, second})
        if (p) lattice.basis.push_back(p->shift * static_cast<double>(kReduction) / image.factor);
    return lattice;
}

cv::Mat displacedPair(const cv::Mat& pair, cv::Point2d shift) {
    cv::Mat moved = pair.clone();
    moved.at<float>(0, 2) += static_cast<float>(shift.x);
    moved.at<float>(1, 2) += static_cast<float>(shift.y);
    return moved;
}

bool RepeatAgreement::ambiguous() const {
    return displaced && bestDisplaced >= kRepeatShare * atModel &&
           disagreement(bestDisplaced) < kRepeatRatio * disagreement(atModel);
}

bool RepeatAgreement::displacedBetter() const {
    return displaced && kRepeatRatio * disagreement(bestDisplaced) < disagreement(atModel);
}

RepeatAgreement repeatAgreement(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair,
                                const RepeatLattice& lattice) {
    RepeatAgreement result;
    result.atModel = agreement(earlier, later, pair);
    for (const cv::Point2d& repeat : lattice.basis)
        for (const cv::Point2d shift : {repeat, -repeat}) {
            const double a = agreement(earlier, later, displacedPair(pair, shift));
            if (!result.displaced || a > result.bestDisplaced) {
                result.displaced = true;
                result.bestDisplaced = a;
                result.bestShift = shift;
            }
        }
    return result;
}

}  // namespace stackalign
