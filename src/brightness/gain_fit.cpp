// SPDX-License-Identifier: Apache-2.0
// Each channel's field is fitted by iteratively reweighted least squares on the cells' ratios:
// the corrected frame's mean over the reference's should be 1 everywhere, and the relative error
// is what counts, so that a dark part of the scene weighs as much as a bright one.
#include "gain_fit.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace stackalign {

namespace {

constexpr double kSmoothingSigma = 1.5;  // cells
// Neighbourhoods this many cells apart are fitted where many cells count: smoothed over 1.5
// cells, the others tell little more, and the fit takes a quarter of the time.
constexpr int kSampleStep = 2;
constexpr int kSampledCells = 400;
constexpr double kMostClipped = 0.01;    // share of a cell's pixels clipped beyond which it is left out
constexpr double kNearBlack = 0.03;      // share of full scale below which a cell's mean is left out
constexpr int kFieldCells = 40;          // fewer cells: one gain per channel
constexpr int kGainCells = 4;            // fewer cells: no correction
constexpr int kIterations = 12;
constexpr int kSpreadIterations = 3;
constexpr double kConverged = 1e-5;  // a coefficient's change: below a level of 16 bits
constexpr double kTukeyLimit = 4.685;        // robust spreads beyond which a cell no longer counts
constexpr double kMadToDeviation = 1.4826;   // the normal deviation from the median absolute residual
constexpr double kSpreadFloor = 0.002;       // relative: a perfect fit does not make every cell an outlier
constexpr double kRidge = 1e-4;              // keeps terms that the cells do not tell near 0

// A cell's terms times the frame's smoothed mean over the reference's: the corrected ratio is
// the row's product with the coefficients, and the fit wants it at 1.
using Row = GainCoefficients;

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Tukey's biweight of a residual against its limit.
double biweight(double residual, double limit) {
    const double u = residual / limit;
    return std::abs(u) < 1.0 ? (1.0 - u * u) * (1.0 - u * u) : 0.0;
}

// The coefficients of the first `terms` terms (1 or all) that solve the rows weighted by weights.
GainCoefficients weightedSolution(const std::vector<Row>& rows, const std::vector<double>& weights, int terms) {
    cv::Matx<double, kGainTerms, kGainTerms> normal;
    Row right;
    double total = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double w = weights[i];
        if (w <= 0.0) continue;
        total += w;
        const Row& row = rows[i];
        for (int a = 0; a < terms; ++a) {
            right[a] += w * row[a];
            for (int b = a; b < terms; ++b) normal(a, b) += w * row[a] * row[b];
        }
    }
    GainCoefficients coefficients;
    if (terms == 1) {
        if (normal(0, 0) > 0.0) coefficients[0] = right[0] / normal(0, 0);
        return coefficients;
    }
    for (int a = 0; a < kGainTerms; ++a) {
        for (int b = 0; b < a; ++b) normal(a, b) = normal(b, a);
        if (a > 0) normal(a, a) += kRidge * total;
    }
    if (!cv::solve(normal, right, coefficients, cv::DECOMP_CHOLESKY))
        cv::solve(normal, right, coefficients, cv::DECOMP_SVD);
    return coefficients;
}

// Starts from the median ratio as one gain, then reweights the cells by how far their corrected
// ratio lies from 1, against the residuals' robust spread (taken afresh on the first iterations,
// then kept, so that the weights settle).
GainCoefficients robustFit(const std::vector<Row>& rows, int terms) {
    std::vector<double> ratios;
    for (const Row& row : rows) ratios.push_back(1.0 / row[0]);
    GainCoefficients coefficients;
    coefficients[0] = median(ratios);
    std::vector<double> residuals(rows.size()), weights(rows.size());
    double limit = 0.0;
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        for (std::size_t i = 0; i < rows.size(); ++i) residuals[i] = std::abs(rows[i].dot(coefficients) - 1.0);
        if (iteration < kSpreadIterations)
            limit = kTukeyLimit * std::max(kMadToDeviation * median(residuals), kSpreadFloor);
        for (std::size_t i = 0; i < rows.size(); ++i) weights[i] = biweight(residuals[i], limit);
        const GainCoefficients next = weightedSolution(rows, weights, terms);
        const double change = cv::norm(next - coefficients, cv::NORM_INF);
        coefficients = next;
        if (change < kConverged) break;
    }
    return coefficients;
}

cv::Mat smoothed(const cv::Mat& grid) {
    cv::Mat out;
    cv::GaussianBlur(grid, out, cv::Size(), kSmoothingSigma);
    return out;
}

// One channel's rows: over the neighbourhood of each cell that counts (of every second row and
// column of cells where many count), the sums of each term times the frame's means against the
// sum of the reference's means. The field is smoothed with the frame, so that where it changes
// across the neighbourhood the fit is not moved by where in it the scene is bright.
void addChannelRows(const cv::Mat& reference, const cv::Mat& frame, const cv::Mat& counts,
                    const std::vector<GainCoefficients>& cellTerms, std::vector<Row>& rows) {
    cv::Mat terms[kGainTerms];
    for (int t = 0; t < kGainTerms; ++t) terms[t].create(counts.size(), CV_32F);
    for (int row = 0; row < counts.rows; ++row)
        for (int col = 0; col < counts.cols; ++col) {
            const GainCoefficients& at = cellTerms[static_cast<std::size_t>(row) * counts.cols + col];
            const float weighted = counts.at<float>(row, col) * frame.at<float>(row, col);
            for (int t = 0; t < kGainTerms; ++t) terms[t].at<float>(row, col) = static_cast<float>(at[t]) * weighted;
        }
    const cv::Mat target = smoothed(reference.mul(counts));
    for (cv::Mat& term : terms) term = smoothed(term);
    const int step = cv::countNonZero(counts) >= kSampledCells ? kSampleStep : 1;
    for (int row = step / 2; row < counts.rows; row += step)
        for (int col = step / 2; col < counts.cols; col += step) {
            const double sum = target.at<float>(row, col);
            if (counts.at<float>(row, col) == 0.0f || sum <= 0.0) continue;
            Row entry;
            for (int t = 0; t < kGainTerms; ++t) entry[t] = terms[t].at<float>(row, col) / sum;
            rows.push_back(entry);
        }
}

// Per cell 1 where it counts in the channel: covered, few clipped pixels in either frame, and
// neither frame near black there.
cv::Mat countingCells(const BrightnessGrid& reference, const BrightnessGrid& frame, const cv::Mat& covered,
                      const cv::Mat& referenceChannel, const cv::Mat& frameChannel) {
    cv::Mat counts = (reference.clipped <= kMostClipped) & (frame.clipped <= kMostClipped) & (covered != 0) &
                     (referenceChannel >= kNearBlack) & (frameChannel >= kNearBlack);
    counts.convertTo(counts, CV_32F, 1.0 / 255.0);
    return counts;
}

}  // namespace

GainField fitGainField(const BrightnessGrid& reference, const BrightnessGrid& frame, const cv::Mat& covered) {
    if (reference.means.size() != frame.means.size() || reference.means.type() != frame.means.type() ||
        covered.size() != frame.means.size())
        throw std::invalid_argument("brightness grids of different frames fitted together");
    std::vector<cv::Mat> referenceChannels, frameChannels;
    cv::split(reference.means, referenceChannels);
    cv::split(frame.means, frameChannels);
    std::vector<GainCoefficients> cellTerms;
    for (int row = 0; row < frame.means.rows; ++row)
        for (int col = 0; col < frame.means.cols; ++col)
            cellTerms.push_back(gainTerms(gainFieldPosition(frame.frame, cellCentre(frame, row, col))));
    GainField field = identityGainField(frame.frame, frame.means.channels());
    for (int c = 0; c < frame.means.channels(); ++c) {
        const cv::Mat counts = countingCells(reference, frame, covered, referenceChannels[c], frameChannels[c]);
        std::vector<Row> rows;
        addChannelRows(referenceChannels[c], frameChannels[c], counts, cellTerms, rows);
        if (static_cast<int>(rows.size()) < kGainCells) continue;
        field.channels[c] = robustFit(rows, static_cast<int>(rows.size()) < kFieldCells ? 1 : kGainTerms);
    }
    return field;
}

}  // namespace stackalign
