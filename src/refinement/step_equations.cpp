// SPDX-License-Identifier: Apache-2.0
// The step equations of the scale and shift, the turned and the affine model, each row summed in
// vector registers, and the choice between the template's step and Newton's.
#include "step_equations.h"

#include "refinement_models.h"
#include "step_rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace stackalign::refinement {
namespace {

constexpr double kNewtonFrom = 0.5;         // pixels at the border moved by a template step
constexpr double kLongestNewtonStep = 1.0;  // pixels at the border; longer ones are not trusted

// The step of the normal equations; false when they are degenerate.
template <int N>
bool solveStep(const Normal<N>& normal, cv::Vec<double, N>& step) {
    cv::Matx<double, N, N> h;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) h(r, c) = normal.h[r][c];
    return cv::solve(h, cv::Vec<double, N>(normal.b), step, cv::DECOMP_CHOLESKY);
}

// The right-hand side's terms of the pixels [first, last) of row y, added to b.
void addRightHandSideRow(const Rows& row, const float* taperX, float taperY, float gain, float offset, float limit,
                         float cx, float dy, int first, int last, double b[3]) {
    const auto [r, t, gx, gy] = row;
    float b0 = 0, b1 = 0, b2 = 0;
#pragma omp simd reduction(+ : b0, b1, b2)
    for (int x = first; x < last; ++x) {
        const float e = r[x] - (gain * t[x] + offset);
        const float huber = std::min(1.0f, limit / std::abs(e));
        const float we = taperY * taperX[x] * huber * e;
        b0 += we * (gx[x] * (static_cast<float>(x) - cx) + gy[x] * dy);
        b1 += we * gx[x];
        b2 += we * gy[x];
    }
    b[0] += b0, b[1] += b1, b[2] += b2;
}

}  // namespace

void accumulate(const Level& level, const Resampled& resampled, const Photometric& photometric, double huber,
                Terms terms, StepEquations<3>& equations) {
    const float gain = static_cast<float>(photometric.gain), offset = static_cast<float>(photometric.offset);
    const float limit = static_cast<float>(huber);
    const float cx = (level.templ.cols - 1) * 0.5f, cy = (level.templ.rows - 1) * 0.5f;
    const cv::Rect& area = resampled.area;
    const int left = area.x + 1, right = area.x + area.width - 1;  // where both neighbours were resampled
    double h00 = 0, h01 = 0, h02 = 0, h11 = 0, h12 = 0, h22 = 0, b0 = 0, b1 = 0, b2 = 0;
    double n[3][3] = {}, rightHandSide[3] = {};
    TemplateRow templateRow;
    const cv::Range lines(area.y, area.y + area.height), columns(area.x, area.x + area.width);
    const double taperWidth = edgeTaperWidth(level);
    std::vector<float> across(level.templ.cols), masked;  // the edge taper along a row of the area
    for (int x = columns.start; x < columns.end; ++x) across[x] = edgeTaper(x, columns, taperWidth);
    const int stride = matrixRowStride(area.height, level.matrixRows);
    int matrixRows = 0, newtonRows = 0;
    for (int y = area.y; y < area.y + area.height; ++y) {
        const Rows row = rowsAt(level, resampled.values, templateRow, y, columns);
        const float dy = y - cy;
        const float taperY = edgeTaper(y, lines, taperWidth);
        const float* taperX = maskWeighted(level, y, across.data(), columns, masked);
        if (terms == Terms::RightHandSide || (y - area.y) % stride != 0) {
            addRightHandSideRow(row, taperX, taperY, gain, offset, limit, cx, dy, columns.start, columns.end,
                                rightHandSide);
            continue;
        }
        const auto [r, t, gx, gy] = row;
        float r00 = 0, r01 = 0, r02 = 0, r11 = 0, r12 = 0, r22 = 0, rb0 = 0, rb1 = 0, rb2 = 0;
#pragma omp simd reduction(+ : r00, r01, r02, r11, r12, r22, rb0, rb1, rb2)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const float e = r[x] - (gain * t[x] + offset);
            // Huber: 1 within the limit. Taken on its own before the product, as below: a choice
            // inside the product keeps GCC from vectorising the loop (three times slower).
            const float huber = std::min(1.0f, limit / std::abs(e));
            const float w = taperY * taperX[x] * huber;
            const float js = gx[x] * (static_cast<float>(x) - cx) + gy[x] * dy;
            const float w0 = w * js, w1 = w * gx[x], w2 = w * gy[x];
            r00 += w0 * js;
            r01 += w0 * gx[x];
            r02 += w0 * gy[x];
            r11 += w1 * gx[x];
            r12 += w1 * gy[x];
            r22 += w2 * gy[x];
            rb0 += w0 * e;
            rb1 += w1 * e;
            rb2 += w2 * e;
        }
        h00 += r00, h01 += r01, h02 += r02, h11 += r11, h12 += r12, h22 += r22;
        b0 += rb0, b1 += rb1, b2 += rb2;
        ++matrixRows;
        if (y == area.y || y == area.y + area.height - 1) continue;
        ++newtonRows;
        const float* above = resampled.values.ptr<float>(y - 1);
        const float* below = resampled.values.ptr<float>(y + 1);
        float n00 = 0, n01 = 0, n02 = 0, n10 = 0, n11 = 0, n12 = 0, n20 = 0, n21 = 0, n22 = 0;
#pragma omp simd reduction(+ : n00, n01, n02, n10, n11, n12, n20, n21, n22)
        for (int x = left; x < right; ++x) {
            const float e = r[x] - (gain * t[x] + offset);
            const float slope = std::abs(e) < limit ? 1.0f : 0.0f;  // the slope of w e
            const float w = taperY * taperX[x] * slope;
            const float dx = static_cast<float>(x) - cx;
            const float js = gx[x] * dx + gy[x] * dy;
            const float rx = 0.5f * (r[x + 1] - r[x - 1]), ry = 0.5f * (below[x] - above[x]);
            const float jrs = rx * dx + ry * dy;
            const float w0 = w * js, w1 = w * gx[x], w2 = w * gy[x];
            n00 += w0 * jrs, n01 += w0 * rx, n02 += w0 * ry;
            n10 += w1 * jrs, n11 += w1 * rx, n12 += w1 * ry;
            n20 += w2 * jrs, n21 += w2 * rx, n22 += w2 * ry;
        }
        n[0][0] += n00, n[0][1] += n01, n[0][2] += n02, n[1][0] += n10, n[1][1] += n11, n[1][2] += n12;
        n[2][0] += n20, n[2][1] += n21, n[2][2] += n22;
    }
    // The Jacobian is the gain times the template's: the template's matrix scales with its
    // square, the right-hand side and the other matrix with the gain itself.
    Normal<3>& normal = equations.normal;
    const double g = photometric.gain, g2 = g * g;
    normal.count = area.area();
    if (terms == Terms::RightHandSide) {
        for (int a = 0; a < 3; ++a) normal.b[a] = g * rightHandSide[a];
        return;
    }
    // The rows left out of the matrices count as the rows summed.
    const double h2 = g2 * area.height / std::max(matrixRows, 1);
    const double n1 = g * std::max(area.height - 2, 1) / std::max(newtonRows, 1);
    normal.h[0][0] = h2 * h00, normal.h[0][1] = h2 * h01, normal.h[0][2] = h2 * h02;
    normal.h[1][1] = h2 * h11, normal.h[1][2] = h2 * h12, normal.h[2][2] = h2 * h22;
    normal.b[0] = g * (b0 + rightHandSide[0]), normal.b[1] = g * (b1 + rightHandSide[1]);
    normal.b[2] = g * (b2 + rightHandSide[2]);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < a; ++b) normal.h[a][b] = normal.h[b][a];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) equations.newton[a][b] = n1 * n[a][b];
}

namespace {

// Adds row y's terms to the turned model's Newton matrix (see the scale-and-shift equations):
// over the pixels whose four neighbours were resampled too.
void addNewtonRow(const TurnedResampled& resampled, int y, const float* r, const float* t, const float* gx,
                  const float* gy, const float* taper, float gain, float offset, float limit, float cx, float dy,
                  double n[4][4]) {
    const int rows = static_cast<int>(resampled.runs.size());
    if (y == 0 || y == rows - 1) return;
    const cv::Range run = resampled.runs[y], up = resampled.runs[y - 1], down = resampled.runs[y + 1];
    const int first = std::max({run.start + 1, up.start, down.start});
    const int last = std::min({run.end - 1, up.end, down.end});
    if (up.empty() || down.empty() || first >= last) return;
    const float* above = resampled.values.ptr<float>(y - 1);
    const float* below = resampled.values.ptr<float>(y + 1);
    float m00 = 0, m01 = 0, m02 = 0, m03 = 0, m10 = 0, m11 = 0, m12 = 0, m13 = 0;
    float m20 = 0, m21 = 0, m22 = 0, m23 = 0, m30 = 0, m31 = 0, m32 = 0, m33 = 0;
#pragma omp simd reduction(+ : m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23, m30, m31, m32, m33)
    for (int x = first; x < last; ++x) {
        const float e = r[x] - (gain * t[x] + offset);
        const float slope = std::abs(e) < limit ? 1.0f : 0.0f;  // the slope of w e
        const float h = taper[x] * slope;
        const float dx = static_cast<float>(x) - cx;
        const float rx = 0.5f * (r[x + 1] - r[x - 1]), ry = 0.5f * (below[x] - above[x]);
        const float js = rx * dx + ry * dy, jr = ry * dx - rx * dy;  // the resampled image's Jacobian
        const float h0 = h * (gx[x] * dx + gy[x] * dy), h1 = h * (gy[x] * dx - gx[x] * dy);
        const float h2 = h * gx[x], h3 = h * gy[x];
        m00 += h0 * js, m01 += h0 * jr, m02 += h0 * rx, m03 += h0 * ry;
        m10 += h1 * js, m11 += h1 * jr, m12 += h1 * rx, m13 += h1 * ry;
        m20 += h2 * js, m21 += h2 * jr, m22 += h2 * rx, m23 += h2 * ry;
        m30 += h3 * js, m31 += h3 * jr, m32 += h3 * rx, m33 += h3 * ry;
    }
    const float m[4][4] = {{m00, m01, m02, m03}, {m10, m11, m12, m13}, {m20, m21, m22, m23}, {m30, m31, m32, m33}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) n[i][j] += m[i][j];
}

// The turned model's right-hand side terms of the pixels [first, last) of row y, added to b.
void addTurnedRightHandSideRow(const Rows& row, const float* taper, float gain, float offset, float limit, float cx,
                               float dy, int first, int last, double b[4]) {
    const auto [r, t, gx, gy] = row;
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0;
#pragma omp simd reduction(+ : b0, b1, b2, b3)
    for (int x = first; x < last; ++x) {
        const float e = r[x] - (gain * t[x] + offset);
        const float huber = std::min(1.0f, limit / std::abs(e));
        const float we = taper[x] * huber * e;
        const float dx = static_cast<float>(x) - cx;
        b0 += we * (gx[x] * dx + gy[x] * dy);
        b1 += we * (gy[x] * dx - gx[x] * dy);
        b2 += we * gx[x];
        b3 += we * gy[x];
    }
    b[0] += b0, b[1] += b1, b[2] += b2, b[3] += b3;
}

}  // namespace

// The equations of the step (da, db, dtx, dty) about the centre, as for a scale and a shift,
// where the step maps q to (I + ((da, -db), (db, da)))(q - c) + c + dt: the turn's steepest
// descent is -gx (y - cy) + gy (x - cx).
void accumulate(const Level& level, const TurnedResampled& resampled, const Photometric& photometric, double huber,
                Terms terms, StepEquations<4>& equations) {
    const float gain = static_cast<float>(photometric.gain), offset = static_cast<float>(photometric.offset);
    const float limit = static_cast<float>(huber);
    const float cx = (level.templ.cols - 1) * 0.5f;
    double h[4][4] = {}, b[4] = {}, n[4][4] = {};
    const RowCounts counts = forEachStepRow(level, resampled, terms, [&](const StepRow& s) {
        if (!s.withMatrices) {
            addTurnedRightHandSideRow(s.row, s.taper, gain, offset, limit, cx, s.dy, s.run.start, s.run.end, b);
            return;
        }
        const auto [r, t, gx, gy] = s.row;
        const float* taper = s.taper;
        const float dy = s.dy;
        float r00 = 0, r01 = 0, r02 = 0, r03 = 0, r11 = 0, r12 = 0, r13 = 0, r22 = 0, r23 = 0, r33 = 0;
        float rb0 = 0, rb1 = 0, rb2 = 0, rb3 = 0;
#pragma omp simd reduction(+ : r00, r01, r02, r03, r11, r12, r13, r22, r23, r33, rb0, rb1, rb2, rb3)
        for (int x = s.run.start; x < s.run.end; ++x) {
            const float e = r[x] - (gain * t[x] + offset);
            const float huber = std::min(1.0f, limit / std::abs(e));
            const float w = taper[x] * huber;
            const float dx = static_cast<float>(x) - cx;
            const float js = gx[x] * dx + gy[x] * dy, jr = gy[x] * dx - gx[x] * dy;
            const float w0 = w * js, w1 = w * jr, w2 = w * gx[x], w3 = w * gy[x];
            r00 += w0 * js, r01 += w0 * jr, r02 += w0 * gx[x], r03 += w0 * gy[x];
            r11 += w1 * jr, r12 += w1 * gx[x], r13 += w1 * gy[x];
            r22 += w2 * gx[x], r23 += w2 * gy[x], r33 += w3 * gy[x];
            rb0 += w0 * e, rb1 += w1 * e, rb2 += w2 * e, rb3 += w3 * e;
        }
        h[0][0] += r00, h[0][1] += r01, h[0][2] += r02, h[0][3] += r03, h[1][1] += r11, h[1][2] += r12;
        h[1][3] += r13, h[2][2] += r22, h[2][3] += r23, h[3][3] += r33;
        b[0] += rb0, b[1] += rb1, b[2] += rb2, b[3] += rb3;
        addNewtonRow(resampled, s.y, r, t, gx, gy, taper, gain, offset, limit, cx, dy, n);
    });
    finishEquations(RowSums<4>{h, b, n, counts}, photometric.gain, terms, equations);
}

namespace {

// The affine model's right-hand side terms of pixel x of a row, added to sums[0..5][lane].
struct AffineRightHandSideTerms {
    const float *r, *t, *gx, *gy, *taper;
    float gain, offset, limit, cx, dy;

    template <class Sums>
    void add(int x, Sums& sums, int lane) const {
        const float e = r[x] - (gain * t[x] + offset);
        const float huber = std::min(1.0f, limit / std::abs(e));
        const float wgx = taper[x] * huber * e * gx[x], wgy = taper[x] * huber * e * gy[x];
        const float dx = static_cast<float>(x) - cx;
        sums[0][lane] += wgx * dx, sums[1][lane] += wgx * dy, sums[2][lane] += wgy * dx;
        sums[3][lane] += wgy * dy, sums[4][lane] += wgx, sums[5][lane] += wgy;
    }
};

// The affine model's right-hand side terms of the pixels [first, last) of a row, added to b: in
// vector registers, eight partial sums per term. Each partial sum takes the same terms in the
// same order whatever the registers' width, so the wider registers some processors have give the
// same sums.
__attribute__((target_clones("avx2", "default"))) void addAffineRightHandSideRow(
    const Rows& row, const float* taper, float gain, float offset, float limit, float cx, float dy, int first, int last,
    double b[6]) {
    constexpr int kLanes = 8;
    const AffineRightHandSideTerms terms{row.r, row.t, row.gx, row.gy, taper, gain, offset, limit, cx, dy};
    float partial[6][kLanes] = {}, rest[6][1] = {};
    int x = first;
    for (; x + kLanes <= last; x += kLanes)
        for (int k = 0; k < kLanes; ++k) terms.add(x + k, partial, k);
    for (; x < last; ++x) terms.add(x, rest, 0);
    for (int i = 0; i < 6; ++i) {
        float sum = rest[i][0];
        for (const float p : partial[i]) sum += p;
        b[i] += sum;
    }
}

// The sum of a[x] b[x] over [first, last), in vector registers: sixteen partial sums, so that
// the additions do not wait for each other. Each partial sum takes the same terms in the same
// order whatever the registers' width, so the wider registers some processors have give the
// same sum.
__attribute__((target_clones("avx2", "default"))) float rowProduct(const float* a, const float* b, int first,
                                                                    int last) {
    constexpr int kLanes = 16;
    float partial[kLanes] = {};
    int x = first;
    for (; x + kLanes <= last; x += kLanes)
        for (int k = 0; k < kLanes; ++k) partial[k] += a[x + k] * b[x + k];
    float sum = 0;
    for (; x < last; ++x) sum += a[x] * b[x];
    for (const float p : partial) sum += p;
    return sum;
}

// One row's Jacobians of the affine step, (x - cx, y - cy) times the gradient's two components
// and the gradient itself, kept as six arrays along the row: the 57 products the step's matrices
// need are then each one simple sum along the row.
struct AffineJacobianRow {
    std::vector<float> j[6];

    void fill(const float* gx, const float* gy, float cx, float dy, int first, int last, int cols) {
        for (std::vector<float>& v : j) v.resize(cols);
        for (int x = first; x < last; ++x) {
            const float dx = static_cast<float>(x) - cx;
            j[0][x] = gx[x] * dx, j[1][x] = gx[x] * dy, j[2][x] = gy[x] * dx, j[3][x] = gy[x] * dy;
            j[4][x] = gx[x], j[5][x] = gy[x];
        }
    }
};

// The affine step's matrices on row y (see the scale-and-shift equations): the template's, over
// the run, and the Newton matrix, over the pixels whose four neighbours were resampled too.
void addAffineMatrixRow(const TurnedResampled& resampled, int y, const Rows& row, const float* taper, float gain,
                        float offset, float limit, float cx, float dy, double h[6][6], double n[6][6]) {
    const auto [r, t, gx, gy] = row;
    const int cols = resampled.values.cols;
    const cv::Range run = resampled.runs[y];
    AffineJacobianRow templateJacobian, weighted;
    templateJacobian.fill(gx, gy, cx, dy, run.start, run.end, cols);
    std::vector<float> weight(cols);
    for (int x = run.start; x < run.end; ++x) {
        const float e = r[x] - (gain * t[x] + offset);
        weight[x] = taper[x] * std::min(1.0f, limit / std::abs(e));
    }
    std::vector<float> wj(cols);  // weight times one of the template's Jacobians
    for (int a = 0; a < 6; ++a) {
        for (int x = run.start; x < run.end; ++x) wj[x] = weight[x] * templateJacobian.j[a][x];
        for (int c = a; c < 6; ++c) h[a][c] += rowProduct(wj.data(), templateJacobian.j[c].data(), run.start, run.end);
    }
    const int rows = static_cast<int>(resampled.runs.size());
    if (y == 0 || y == rows - 1) return;
    const cv::Range up = resampled.runs[y - 1], down = resampled.runs[y + 1];
    const int first = std::max({run.start + 1, up.start, down.start});
    const int last = std::min({run.end - 1, up.end, down.end});
    if (up.empty() || down.empty() || first >= last) return;
    const float* above = resampled.values.ptr<float>(y - 1);
    const float* below = resampled.values.ptr<float>(y + 1);
    std::vector<float> rx(cols), ry(cols);
    for (int x = first; x < last; ++x) {
        const float e = r[x] - (gain * t[x] + offset);
        weight[x] = std::abs(e) < limit ? taper[x] : 0.0f;  // the slope of w e
        rx[x] = 0.5f * (r[x + 1] - r[x - 1]), ry[x] = 0.5f * (below[x] - above[x]);
    }
    weighted.fill(rx.data(), ry.data(), cx, dy, first, last, cols);
    for (int a = 0; a < 6; ++a) {
        for (int x = first; x < last; ++x) wj[x] = weight[x] * templateJacobian.j[a][x];
        for (int c = 0; c < 6; ++c) n[a][c] += rowProduct(wj.data(), weighted.j[c].data(), first, last);
    }
}

}  // namespace

// The equations of the affine step, as for a scale and a shift, where the step maps q to
// (I + D)(q - c) + c + d with D = ((d0, d1), (d2, d3)) and d = (d4, d5).
void accumulate(const Level& level, const TurnedResampled& resampled, const Photometric& photometric, double huber,
                Terms terms, StepEquations<6>& equations) {
    const float gain = static_cast<float>(photometric.gain), offset = static_cast<float>(photometric.offset);
    const float limit = static_cast<float>(huber);
    const float cx = (level.templ.cols - 1) * 0.5f;
    double h[6][6] = {}, b[6] = {}, n[6][6] = {};
    const RowCounts counts = forEachStepRow(level, resampled, terms, [&](const StepRow& s) {
        addAffineRightHandSideRow(s.row, s.taper, gain, offset, limit, cx, s.dy, s.run.start, s.run.end, b);
        if (s.withMatrices) addAffineMatrixRow(resampled, s.y, s.row, s.taper, gain, offset, limit, cx, s.dy, h, n);
    });
    finishEquations(RowSums<6>{h, b, n, counts}, photometric.gain, terms, equations);
}

template <int N>
bool solveStep(const StepEquations<N>& equations, cv::Vec<double, N>& step, double reach) {
    if (!solveStep(equations.normal, step)) return false;
    const double length = stepLength(step, reach);
    if (length > kNewtonFrom) return true;
    cv::Vec<double, N> newton;
    if (!cv::solve(cv::Matx<double, N, N>(&equations.newton[0][0]), cv::Vec<double, N>(equations.normal.b), newton,
                   cv::DECOMP_LU))
        return true;
    if (stepLength(newton, reach) <= kLongestNewtonStep) step = newton;
    return true;
}

template bool solveStep(const StepEquations<3>&, cv::Vec<double, 3>&, double);
template bool solveStep(const StepEquations<4>&, cv::Vec<double, 4>&, double);
template bool solveStep(const StepEquations<6>&, cv::Vec<double, 6>&, double);

}  // namespace stackalign::refinement
