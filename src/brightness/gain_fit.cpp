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
constexpr double kMostClipped = 0.01;    // share of a cell's pixels clipped beyond which it is left out
constexpr double kNearBlack = 0.03;      // share of full scale below which a cell's mean is left out
constexpr int kFieldCells = 40;          // fewer cells: one gain per channel
constexpr int kGainCells = 4;            // fewer cells: no correction
constexpr int kIterations = 12;
constexpr double kConverged = 1e-9;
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

// The coefficients of the first `terms` terms that solve the rows weighted by weights.
GainCoefficients weightedSolution(const std::vector<Row>& rows, const std::vector<double>& weights, int terms) {
    cv::Mat_<double> normal = cv::Mat_<double>::zeros(terms, terms), right = cv::Mat_<double>::zeros(terms, 1);
    double total = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (weights[i] <= 0.0) continue;
        total += weights[i];
        for (int a = 0; a < terms; ++a) {
            right(a) += weights[i] * rows[i][a];
            for (int b = 0; b < terms; ++b) normal(a, b) += weights[i] * rows[i][a] * rows[i][b];
        }
    }
    for (int a = 1; a < terms; ++a) normal(a, a) += kRidge * total;
    cv::Mat_<double> solution;
    cv::solve(normal, right, solution, cv::DECOMP_SVD);
    GainCoefficients coefficients;
    for (int a = 0; a < terms; ++a) coefficients[a] = solution(a);
    return coefficients;
}

// Starts from the median ratio as one gain, then reweights the cells by how far their corrected
// ratio lies from 1, against the residuals' robust spread.
GainCoefficients robustFit(const std::vector<Row>& rows, int terms) {
    std::vector<double> ratios;
    for (const Row& row : rows) ratios.push_back(1.0 / row[0]);
    GainCoefficients coefficients;
    coefficients[0] = median(ratios);
    std::vector<double> residuals(rows.size()), weights(rows.size());
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        for (std::size_t i = 0; i < rows.size(); ++i) residuals[i] = std::abs(rows[i].dot(coefficients) - 1.0);
        const double limit = kTukeyLimit * std::max(kMadToDeviation * median(residuals), kSpreadFloor);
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

// One channel's rows and their cells' smoothed reference means: over the neighbourhood of each
// cell that counts, the sum of the reference's means against the sums of each term times the
// frame's means. The field is smoothed with the frame, so that where it changes across the
// neighbourhood the fit is not moved by where in it the scene is bright.
void addChannelRows(const cv::Mat& reference, const cv::Mat& frame, const cv::Mat& counts,
                    const BrightnessGrid& grid, std::vector<Row>& rows) {
    cv::Mat terms[kGainTerms];
    for (int t = 0; t < kGainTerms; ++t) terms[t].create(counts.size(), CV_32F);
    for (int row = 0; row < counts.rows; ++row)
        for (int col = 0; col < counts.cols; ++col) {
            const GainCoefficients at = gainTerms(gainFieldPosition(grid.frame, cellCentre(grid, row, col)));
            const float weighted = counts.at<float>(row, col) * frame.at<float>(row, col);
            for (int t = 0; t < kGainTerms; ++t) terms[t].at<float>(row, col) = static_cast<float>(at[t]) * weighted;
        }
    const cv::Mat target = smoothed(reference.mul(counts));
    for (cv::Mat& term : terms) term = smoothed(term);
    for (int row = 0; row < counts.rows; ++row)
        for (int col = 0; col < counts.cols; ++col) {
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
    GainField field = identityGainField(frame.frame, frame.means.channels());
    for (int c = 0; c < frame.means.channels(); ++c) {
        const cv::Mat counts = countingCells(reference, frame, covered, referenceChannels[c], frameChannels[c]);
        std::vector<Row> rows;
        addChannelRows(referenceChannels[c], frameChannels[c], counts, frame, rows);
        if (static_cast<int>(rows.size()) < kGainCells) continue;
        field.channels[c] = robustFit(rows, static_cast<int>(rows.size()) < kFieldCells ? 1 : kGainTerms);
    }
    return field;
}

}  // namespace stackalign
