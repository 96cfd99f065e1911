// SPDX-License-Identifier: Apache-2.0
// The rows a refinement step sums over: each row of the template with its gradients, made as the
// row is used, beside the resampled one; the edge taper down and across the rows of a turned or
// affine resampling; which rows the step's matrices take; and the equations from their sums.
#pragma once

#include "mask_weights.h"
#include "refinement_pyramid.h"
#include "refinement_resampling.h"
#include "robust_weights.h"
#include "step_equations.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace stackalign::refinement {

// One row of the template and its central differences (halved), made as the row is used: kept
// as whole images they would triple the data each iteration reads.
struct TemplateRow {
    const float* t = nullptr;  // the row itself, or `converted` for a 16-bit template
    std::vector<float> converted, x, y;

    // Fills [first, last) of the given row; the pixels' neighbours must lie inside the template.
    void compute(const cv::Mat& templ, int row, int first, int last) {
        if (templ.depth() == CV_16U)
            computeAs<ushort>(templ, row, first, last);
        else
            computeAs<float>(templ, row, first, last);
    }

    template <class T>
    void computeAs(const cv::Mat& templ, int row, int first, int last) {
        x.resize(templ.cols), y.resize(templ.cols);
        const T* above = templ.ptr<T>(row - 1);
        const T* here = templ.ptr<T>(row);
        const T* below = templ.ptr<T>(row + 1);
        for (int i = first; i < last; ++i) {
            x[i] = 0.5f * (float(here[i + 1]) - float(here[i - 1]));
            y[i] = 0.5f * (float(below[i]) - float(above[i]));
        }
        if constexpr (std::is_same_v<T, float>) {
            t = here;
        } else {
            converted.resize(templ.cols);
            for (int i = first; i < last; ++i) converted[i] = here[i];
            t = converted.data();
        }
    }
};

// Row y of the resampled image, the template and its gradients.
struct Rows {
    const float *r, *t, *gx, *gy;
};

inline Rows rowsAt(const Level& level, const cv::Mat& resampled, TemplateRow& templateRow, int y, cv::Range run) {
    templateRow.compute(level.templ, y, run.start, run.end);
    return {resampled.ptr<float>(y), templateRow.t, templateRow.x.data(), templateRow.y.data()};
}

// Every stride-th row of a level counts in the step's matrices, so that they are summed over at
// least matrixRows rows; the right-hand side counts every row.
inline int matrixRowStride(int rows, int matrixRows) { return std::max(1, rows / matrixRows); }

// The edge taper over the rows of a turned or affine resampling: down the rows that hold a run,
// times across each row's run (and times the level's mask weights, if any). Neighbouring rows
// mostly share their run, and the taper across it is made again only where the run changes.
class RowTaper {
public:
    RowTaper(const Level& level, const TurnedResampled& resampled)
        : level_(level), lines_(usedLines(resampled)), width_(edgeTaperWidth(level)), across_(level.templ.cols),
          values_(level.templ.cols) {}

    const cv::Range& lines() const { return lines_; }

    // The weights of row y over its run, indexed by column.
    const float* row(int y, cv::Range run) {
        if (run != acrossRun_) {
            for (int x = run.start; x < run.end; ++x) across_[x] = edgeTaper(x, run, width_);
            acrossRun_ = run;
        }
        const float down = edgeTaper(y, lines_, width_);
        for (int x = run.start; x < run.end; ++x) values_[x] = down * across_[x];
        return maskWeighted(level_, y, values_.data(), run, masked_);
    }

private:
    const Level& level_;
    cv::Range lines_;
    double width_;
    std::vector<float> across_, values_, masked_;
    cv::Range acrossRun_{0, 0};
};

// How many pixels and rows the sums of a turned or affine model's step cover: all, and the rows
// in the matrices.
struct RowCounts {
    long pixels = 0;
    int rows = 0, matrixRows = 0;
};

// The sums over the rows of a turned or affine model's step: the template's matrix h, the
// right-hand side b and the Newton matrix n, before the gain, and what they cover.
template <int N>
struct RowSums {
    const double (&h)[N][N];
    const double (&b)[N];
    const double (&n)[N][N];
    RowCounts counts;
};

// One row of a turned or affine resampling as a step sums it: its run, its pixels and the
// template's gradients, its distance from the centre row, its edge taper, and whether the step's
// matrices are summed over it too.
struct StepRow {
    int y;
    cv::Range run;
    Rows row;
    float dy;
    const float* taper;
    bool withMatrices;
};

// Calls add(stepRow) for every row of the resampling that holds a run, the matrices on every few
// of them (none when only the right-hand side is asked for), and counts them.
template <class Add>
RowCounts forEachStepRow(const Level& level, const TurnedResampled& resampled, Terms terms, Add add) {
    const float cy = (level.templ.rows - 1) * 0.5f;
    TemplateRow templateRow;
    RowTaper rowTaper(level, resampled);
    const cv::Range lines = rowTaper.lines();
    const int stride = matrixRowStride(lines.size(), level.matrixRows);
    RowCounts counts;
    for (int y = 0; y < level.templ.rows; ++y) {
        const cv::Range run = resampled.runs[y];
        if (run.empty()) continue;
        const bool withMatrices = terms == Terms::All && (y - lines.start) % stride == 0;
        add(StepRow{y, run, rowsAt(level, resampled.values, templateRow, y, run), y - cy, rowTaper.row(y, run),
                    withMatrices});
        counts.pixels += run.size();
        ++counts.rows;
        counts.matrixRows += withMatrices;
    }
    return counts;
}

// The step equations from those sums: the Jacobian is the gain times the template's.
template <int N>
void finishEquations(const RowSums<N>& sums, double gain, Terms terms, StepEquations<N>& equations) {
    Normal<N>& normal = equations.normal;
    normal.count = sums.counts.pixels;
    for (int i = 0; i < N; ++i) normal.b[i] = gain * sums.b[i];
    if (terms == Terms::RightHandSide) return;
    // The rows left out of the matrices count as the rows summed.
    const double rowsFactor = static_cast<double>(sums.counts.rows) / std::max(sums.counts.matrixRows, 1);
    for (int i = 0; i < N; ++i) {
        for (int j = i; j < N; ++j) normal.h[i][j] = normal.h[j][i] = rowsFactor * gain * gain * sums.h[i][j];
        for (int j = 0; j < N; ++j) equations.newton[i][j] = rowsFactor * gain * sums.n[i][j];
    }
}

}  // namespace stackalign::refinement
