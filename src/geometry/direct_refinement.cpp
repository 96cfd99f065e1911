// SPDX-License-Identifier: Apache-2.0
#include "direct_refinement.h"

#include "pair_transforms.h"
#include "smoothing.h"
#include "spline_interpolation.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <cmath>
#include <complex>
#include <optional>
#include <type_traits>
#include <vector>

namespace stackalign {

namespace {

constexpr int kMaxIterations = 12;
// How far beyond its reach a coarse level's result must lie to be given up before the finer ones.
constexpr double kFarBeyondReach = 2.0;
constexpr double kConvergedStep = 3e-3;     // pixels moved at the image border by one step
constexpr double kCoarseConvergedStep = 1e-2;  // on the coarser levels, which only bring it close
// On the coarser levels, residuals beyond this many RMS count less. The detail beyond it is
// mostly what frames focused at different depths, or moved by resampling, do not share: the blur
// of a bilinear move shifts the optimum less the tighter the limit (moved frames moved a
// photographed stack's last output by 0.113 px with a limit of 2 RMS, 0.102 with 1.5, 0.091 with
// 1.2, when it was set so on every level).
constexpr double kHuberFactor = 1.2;
// On the finest level, which sets where the pair ends, the limit is this many deviations of the
// bulk of the residuals instead (from their median magnitude, with every few rows and columns
// sampled). Where they are mostly noise, as in faint frames, that is 1.6 RMS and keeps more of
// what the noise leaves (faint generated stacks: 0.0193 px against 0.0213 with 1.2 RMS); where
// detail that the frames do not share leaves long tails (photographed pairs: RMS 1.3 to 3.1
// deviations of the bulk), it is about as tight as 1.2 RMS or tighter.
constexpr double kFinestHuberDeviations = 1.6;
// But not below this many RMS: where most residuals vanish (frames with large flat parts), the
// bulk's deviation says nothing of the rest.
constexpr double kFinestHuberFloor = 0.25;
constexpr int kBulkSampling = 6;
constexpr double kDeviationPerMedianMagnitude = 1.4826;  // for normally distributed residuals
constexpr int kBorderMargin = 2;            // template pixels left out at the border
constexpr double kMinValidFraction = 0.3;   // of the template that must overlap the image
constexpr double kNewtonFrom = 0.5;         // pixels at the border moved by a template step
constexpr double kLongestNewtonStep = 1.0;  // pixels at the border; longer ones are not trusted
// After a step this short (pixels at the border), the next keeps the step equations' matrices.
constexpr double kMatricesKeptWithin = 0.1;
// Over this fraction of the short side, the weights fall linearly to nothing towards the edges
// of the pixels both images share: gently enough that a frame moved by a few pixels (whose edges
// then show other content) weighs its parts of the scene nearly as before.
constexpr double kEdgeTaperFraction = 0.16;

// p = s * q + t, in double precision while refining.
struct Model {
    double s = 1.0, tx = 0.0, ty = 0.0;
};

// For each output position along one axis: the source index, the weight of the next
// sample, and whether both samples lie inside the source.
struct AxisSamples {
    std::vector<int> index;
    std::vector<float> weight;
    std::vector<char> valid;
};

AxisSamples axisSamples(int count, double scale, double shift, int sourceSize) {
    AxisSamples samples;
    samples.index.resize(count);
    samples.weight.resize(count);
    samples.valid.resize(count);
    for (int i = 0; i < count; ++i) {
        const double position = scale * i + shift;
        const double floorPosition = std::floor(position);
        samples.index[i] = static_cast<int>(floorPosition);
        samples.weight[i] = static_cast<float>(position - floorPosition);
        samples.valid[i] = floorPosition >= 0 && floorPosition + 1 < sourceSize;
    }
    return samples;
}

// One level of the pyramid: the image and the template (later image), grey, smoothed, both
// 16-bit or both single precision, and about the template's mean value (its finest level's).
// The finest level also holds the image's spline coefficients, which it is resampled from.
struct Level {
    cv::Mat image, templ;
    float mean = 0.0f;
    cv::Mat coefficients;
    int matrixRows = kNearReach.matrixRows;  // the step's matrices are summed over at least this many rows
};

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

// The normal equations of a step of N parameters.
template <int N>
struct Normal {
    double h[N][N] = {};
    double b[N] = {};
    long count = 0;
};

// Gain and offset that bring the template's brightness to the resampled image's.
struct Photometric {
    double gain = 1.0, offset = 0.0;
};

// The first and one past the last index of a run of valid samples; the samples of a scale and a
// shift are valid in one run, since positions grow with the index.
cv::Range validRun(const AxisSamples& samples) {
    const int count = static_cast<int>(samples.valid.size());
    int first = kBorderMargin, last = count - kBorderMargin;
    while (first < last && !samples.valid[first]) ++first;
    while (last > first && !samples.valid[last - 1]) --last;
    return {first, last};
}

// The sums over the resampled pixels that the photometric fit needs: of the template t, the
// resampled image r, t t, t r and r r, each value taken from `centre` (about the template's
// mean). So taken the values are small against their spread, and single-precision sums of a row
// lose nothing the fit needs (about zero, they would keep only a few digits of the variance of a
// dim or flat image).
struct PhotometricSums {
    float centre = 0.0f;
    double n = 0, st = 0, sr = 0, stt = 0, str = 0, srr = 0;

    // Adds the pixels [first, last) of one row, summed in vector registers.
    template <class T>
    void addRow(const T* t, const float* r, int first, int last) {
        const float c = centre;
        float rowSt = 0, rowSr = 0, rowStt = 0, rowStr = 0, rowSrr = 0;
#pragma omp simd reduction(+ : rowSt, rowSr, rowStt, rowStr, rowSrr)
        for (int x = first; x < last; ++x) {
            const float tc = float(t[x]) - c, rc = r[x] - c;
            rowSt += tc;
            rowSr += rc;
            rowStt += tc * tc;
            rowStr += tc * rc;
            rowSrr += rc * rc;
        }
        st += rowSt, sr += rowSr, stt += rowStt, str += rowStr, srr += rowSrr;
        n += last - first;
    }
};

// The image resampled at the model's positions (bilinear, exact positions) over the template
// pixels where the model reads inside the image, away from the template's border: a rectangle,
// since the model is a scale and a shift. Also the sums over it that the photometric fit needs.
// The buffer is kept between iterations.
struct Resampled {
    cv::Mat values;
    cv::Rect area;
    PhotometricSums sums;
};

// The weight of index i of run: rising linearly from the run's ends, 1 from `width` inwards.
// Content near the edges of the shared pixels comes and goes as the frames move against each
// other (and a frame moved by resampling may hold reflected content there); weighted fully, a
// strip of it moves a photographed pair's optimum by up to a pixel.
float edgeTaper(int i, cv::Range run, double width) {
    const double inwards = std::min(i - run.start, run.end - 1 - i) + 0.5;
    return static_cast<float>(std::min(1.0, inwards / width));
}

double edgeTaperWidth(const Level& level) {
    return std::max(1.0, kEdgeTaperFraction * std::min(level.templ.cols, level.templ.rows));
}

// Columns [first, last) of the template that read the image at their own index plus offset.
struct ColumnStretch {
    int first, last, offset;
};

// The columns of run cut where the offset of the image index they read changes. Positions move
// by the scale from one column to the next: for the scales of neighbouring frames the offset
// stays for stretches of tens to hundreds of columns, where the reads are contiguous.
std::vector<ColumnStretch> columnStretches(const AxisSamples& xs, cv::Range run) {
    std::vector<ColumnStretch> stretches;
    for (int x = run.start; x < run.end; ++x) {
        const int offset = xs.index[x] - x;
        if (stretches.empty() || stretches.back().offset != offset) stretches.push_back({x, x, offset});
        stretches.back().last = x + 1;
    }
    return stretches;
}

template <class T>
void resampleAs(const Level& level, const Model& model, Resampled& out) {
    const int rows = level.templ.rows, cols = level.templ.cols;
    const AxisSamples xs = axisSamples(cols, model.s, model.tx, level.image.cols);
    const AxisSamples ys = axisSamples(rows, model.s, model.ty, level.image.rows);
    const cv::Range columns = validRun(xs), lines = validRun(ys);
    out.values.create(rows, cols, CV_32F);
    out.area = cv::Rect(columns.start, lines.start, std::max(0, columns.size()), std::max(0, lines.size()));
    out.sums = PhotometricSums{level.mean};
    if (columns.empty()) return;
    // Bilinear, one axis after the other: down the columns first, for the image columns the row
    // reads; then along the row, a stretch of columns with one offset at a time. Both in vector
    // registers.
    const int firstColumn = xs.index[columns.start], lastColumn = xs.index[columns.end - 1] + 1;
    const std::vector<ColumnStretch> stretches = columnStretches(xs, columns);
    const float* fx = xs.weight.data();
    std::vector<float> between(level.image.cols);
    for (int y = lines.start; y < lines.end; ++y) {
        float* row = out.values.ptr<float>(y);
        const T* top = level.image.ptr<T>(ys.index[y]);
        const T* bottom = level.image.ptr<T>(ys.index[y] + 1);
        const float fy = ys.weight[y];
        for (int i = firstColumn; i <= lastColumn; ++i)
            between[i] = float(top[i]) + fy * (float(bottom[i]) - float(top[i]));
        for (const ColumnStretch& stretch : stretches) {
            const float* from = between.data() + (stretch.first + stretch.offset);
            float* to = row + stretch.first;
            const float* w = fx + stretch.first;
            for (int k = 0; k < stretch.last - stretch.first; ++k) to[k] = from[k] + w[k] * (from[k + 1] - from[k]);
        }
        out.sums.addRow(level.templ.ptr<T>(y), row, columns.start, columns.end);
    }
}

void resample(const Level& level, const Model& model, Resampled& out) {
    if (level.image.depth() == CV_16U)
        resampleAs<ushort>(level, model, out);
    else
        resampleAs<float>(level, model, out);
}

Photometric fitPhotometric(const PhotometricSums& r) {
    Photometric p;
    const double variance = r.stt - r.st * r.st / std::max(r.n, 1.0);
    if (r.n < 2 || variance <= 0) return p;
    p.gain = (r.str - r.st * r.sr / r.n) / variance;
    p.offset = (r.sr - p.gain * r.st) / r.n + r.centre * (1.0 - p.gain);
    return p;
}

// The root mean square of the residuals r - (gain t + offset) over the resampled pixels.
double residualRms(const PhotometricSums& r, const Photometric& p) {
    if (r.n < 1) return 0.0;
    const double g = p.gain, o = p.offset - r.centre * (1.0 - g);  // the offset between centred values
    const double squares = r.srr - 2 * g * r.str - 2 * o * r.sr + g * g * r.stt + 2 * g * o * r.st + r.n * o * o;
    return std::sqrt(std::max(0.0, squares) / r.n);
}

// Row y of the resampled image, the template and its gradients.
struct Rows {
    const float *r, *t, *gx, *gy;
};

Rows rowsAt(const Level& level, const cv::Mat& resampled, TemplateRow& templateRow, int y, cv::Range run) {
    templateRow.compute(level.templ, y, run.start, run.end);
    return {resampled.ptr<float>(y), templateRow.t, templateRow.x.data(), templateRow.y.data()};
}

// Accumulates the weighted equations of the step (ds, dtx, dty) about the centre. Each row is
// summed in single precision (in vector registers), the rows in double precision.
// The right-hand side is the inverse compositional one, sum w Jt e with Jt the template's
// Jacobian: where it vanishes is the optimum. The matrix is how that sum changes with a step,
// sum h Jt^T Jr with Jr the Jacobian of the resampled image (its own differences) and h the
// slope of the robust influence w e (1 within the limit, 0 beyond, where w e stays at the
// limit), not the template's sum w Jt^T Jt: between photographs focused at different depths, or
// noisy ones, the template's gradients hold detail and noise that the resampled image does not
// share, and the residuals beyond the limit sit mostly on such detail; with the template's
// matrix the steps fall 5 to 10 times short on photographed pairs and the iterations creep
// (linear convergence at 0.8 per iteration). The template's matrix is kept too, for a start
// far from the optimum, where the resampled image's differences say little.
// Near the optimum the matrices hardly change from one step to the next, and they set only the
// path there, not where the right-hand side vanishes: there an iteration sums the right-hand
// side alone (a third of the work) and keeps the previous matrices.
template <int N>
struct StepEquations {
    Normal<N> normal;  // the template's (symmetric) matrix
    double newton[N][N] = {};
};

// Which terms of the step equations an iteration sums anew.
enum class Terms { All, RightHandSide };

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

// Every stride-th row of a level counts in the step's matrices, so that they are summed over at
// least matrixRows rows; the right-hand side counts every row.
int matrixRowStride(int rows, int matrixRows) { return std::max(1, rows / matrixRows); }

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
    std::vector<float> taperX(level.templ.cols);  // the edge taper along a row of the area
    for (int x = columns.start; x < columns.end; ++x) taperX[x] = edgeTaper(x, columns, taperWidth);
    const int stride = matrixRowStride(area.height, level.matrixRows);
    int matrixRows = 0, newtonRows = 0;
    for (int y = area.y; y < area.y + area.height; ++y) {
        const Rows row = rowsAt(level, resampled.values, templateRow, y, columns);
        const float dy = y - cy;
        const float taperY = edgeTaper(y, lines, taperWidth);
        if (terms == Terms::RightHandSide || (y - area.y) % stride != 0) {
            addRightHandSideRow(row, taperX.data(), taperY, gain, offset, limit, cx, dy, columns.start, columns.end,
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

// Applies the inverse of the step W(q) = (1 + ds)(q - c) + c + dt after the model.
Model composeInverseStep(const Model& model, const double step[3], double cx, double cy) {
    const double k = 1.0 / (1.0 + step[0]);
    Model next;
    next.s = model.s * k;
    next.tx = model.tx + model.s * (cx - (cx + step[1]) * k);
    next.ty = model.ty + model.s * (cy - (cy + step[2]) * k);
    return next;
}

// The step of the normal equations; false when they are degenerate.
template <int N>
bool solveStep(const Normal<N>& normal, cv::Vec<double, N>& step) {
    cv::Matx<double, N, N> h;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) h(r, c) = normal.h[r][c];
    return cv::solve(h, cv::Vec<double, N>(normal.b), step, cv::DECOMP_CHOLESKY);
}

bool isFinite(const Model& m) { return std::isfinite(m.s) && std::isfinite(m.tx) && std::isfinite(m.ty); }

// Pixels moved at the reach from the centre by a step.
double stepLength(const cv::Vec3d& step, double reach) { return std::abs(step[0]) * reach + std::hypot(step[1], step[2]); }

// The model on a level whose pixels are `factor` of the finest level's.
Model onLevel(const Model& m, double factor) { return {m.s, m.tx * factor, m.ty * factor}; }
Model fromLevel(const Model& m, double factor) { return {m.s, m.tx / factor, m.ty / factor}; }

// p = A q + t with A = ((a, -b), (b, a)): a model that also turns, in double precision.
struct TurnedModel {
    double a = 1.0, b = 0.0, tx = 0.0, ty = 0.0;
};

// p = A q + t with any A = ((a00, a01), (a10, a11)). The finest level refines this model; the
// pair is the scale and shift, or the similarity, closest to it over the frame.
struct AffineModel {
    double a00 = 1.0, a01 = 0.0, a10 = 0.0, a11 = 1.0, tx = 0.0, ty = 0.0;
};

AffineModel affineOf(const Model& m) { return {m.s, 0.0, 0.0, m.s, m.tx, m.ty}; }
AffineModel affineOf(const TurnedModel& m) { return {m.a, -m.b, m.b, m.a, m.tx, m.ty}; }

// The image resampled at a turned or affine model's positions. The template pixels that read
// inside the image are no longer a rectangle but, along each row, one run (positions move
// linearly along a row): runs[y] holds it, empty for rows outside the template's inner part.
struct TurnedResampled {
    cv::Mat values;
    std::vector<cv::Range> runs;
    PhotometricSums sums;
};

// Narrows [first, last) to the x at which offset + slope * x lies in [0, size - 1), where both
// bilinear samples along that axis lie inside an image of that size (for the spline's four, the
// image less a pixel at either end); the bounds only move inwards.
void narrowRun(double slope, double offset, int size, double& first, double& last) {
    const double low = -offset, high = size - 1 - offset;
    if (slope > 0) {
        first = std::max(first, std::ceil(low / slope));
        last = std::min(last, std::ceil(high / slope));
    } else if (slope < 0) {
        first = std::max(first, std::floor(high / slope) + 1);
        last = std::min(last, std::floor(low / slope) + 1);
    } else if (!(low <= 0 && 0 < high)) {
        last = first;
    }
}

// How many steps k >= 0 keep f + d k within [0, 1), at least one (f lies within it) and at most
// limit.
int stepsWithinUnit(double f, double d, int limit) {
    double steps = limit;
    if (d > 0) steps = std::ceil((1.0 - f) / d);
    if (d < 0) steps = std::floor(f / -d) + 1.0;
    return static_cast<int>(std::clamp(steps, 1.0, static_cast<double>(limit)));
}

// Cuts run into stretches over which the sample position (slopeX x + rowX, slopeY x + rowY)
// keeps its whole parts' row and column offset from x, and calls
// stretch(first, length, i, j, fx, fy) with the whole parts and fractions at each stretch's
// first pixel. Positions move linearly along the row, so stretches last hundreds of pixels and
// the fractions change linearly over them: each stretch starts from its exact position and
// reads contiguously, in vector registers.
template <class Stretch>
void forEachStretch(double slopeX, double rowX, double slopeY, double rowY, cv::Range run, Stretch stretch) {
    for (int first = run.start; first < run.end;) {
        const double px = slopeX * first + rowX, py = slopeY * first + rowY;
        const int i = static_cast<int>(px), j = static_cast<int>(py);  // positions are not negative here
        const double fx = px - i, fy = py - j;
        int length = stepsWithinUnit(fx, slopeX - 1.0, run.end - first);
        length = stepsWithinUnit(fy, slopeY, length);
        stretch(first, length, i, j, fx, fy);
        first += length;
    }
}

// The pixels of run resampled bilinearly at (slopeX x + rowX, slopeY x + rowY), where both
// samples along each axis lie inside the image.
template <class T>
void resampleRow(const cv::Mat& image, double slopeX, double rowX, double slopeY, double rowY, cv::Range run,
                 float* out) {
    const float dwx = static_cast<float>(slopeX - 1.0), dwy = static_cast<float>(slopeY);
    forEachStretch(slopeX, rowX, slopeY, rowY, run, [&](int first, int length, int i, int j, double fx, double fy) {
        const T* top = image.ptr<T>(j) + i;
        const T* bottom = image.ptr<T>(j + 1) + i;
        const float wx0 = static_cast<float>(fx), wy0 = static_cast<float>(fy);
        float* to = out + first;
        for (int k = 0; k < length; ++k) {
            const float wx = wx0 + dwx * static_cast<float>(k), wy = wy0 + dwy * static_cast<float>(k);
            const float upper = top[k] + wx * (float(top[k + 1]) - float(top[k]));
            const float lower = bottom[k] + wx * (float(bottom[k + 1]) - float(bottom[k]));
            to[k] = upper + wy * (lower - upper);
        }
    });
}

// One stretch of length pixels from the spline: the fractions start at (tx0, ty0) and move by
// (dtx, dty) per pixel; rows[r] points at the coefficient left of the stretch's first sample in
// its r-th row. On processors that have them, the stretch is worked in wider vector registers
// (the results are the same, bit for bit, the operations being the same).
__attribute__((target_clones("avx2", "default"))) void splineStretch(const float* const rows[4], float tx0,
                                                                      float dtx, float ty0, float dty, int length,
                                                                      float* to) {
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
#pragma omp simd
    for (int k = 0; k < length; ++k) {
        const SplineWeights wx = splineWeights(tx0 + dtx * static_cast<float>(k));
        const SplineWeights wy = splineWeights(ty0 + dty * static_cast<float>(k));
        const float v0 = wx.w0 * r0[k] + wx.w1 * r0[k + 1] + wx.w2 * r0[k + 2] + wx.w3 * r0[k + 3];
        const float v1 = wx.w0 * r1[k] + wx.w1 * r1[k + 1] + wx.w2 * r1[k + 2] + wx.w3 * r1[k + 3];
        const float v2 = wx.w0 * r2[k] + wx.w1 * r2[k + 1] + wx.w2 * r2[k + 2] + wx.w3 * r2[k + 3];
        const float v3 = wx.w0 * r3[k] + wx.w1 * r3[k + 1] + wx.w2 * r3[k + 2] + wx.w3 * r3[k + 3];
        to[k] = wy.w0 * v0 + wy.w1 * v1 + wy.w2 * v2 + wy.w3 * v3;
    }
}

// The same from the image's spline coefficients, where all four samples along each axis lie
// inside the image: each stretch reads four rows, and the weights, cubic in the position, are
// worked out per pixel.
void resampleRowFromSpline(const cv::Mat& coefficients, double slopeX, double rowX, double slopeY, double rowY,
                           cv::Range run, float* out) {
    const float dtx = static_cast<float>(slopeX - 1.0), dty = static_cast<float>(slopeY);
    forEachStretch(slopeX, rowX, slopeY, rowY, run, [&](int first, int length, int i, int j, double fx, double fy) {
        const float* const rows[4] = {coefficients.ptr<float>(j - 1) + i - 1, coefficients.ptr<float>(j) + i - 1,
                                      coefficients.ptr<float>(j + 1) + i - 1, coefficients.ptr<float>(j + 2) + i - 1};
        splineStretch(rows, static_cast<float>(fx), dtx, static_cast<float>(fy), dty, length, out + first);
    });
}

// The finest level is resampled from the spline (the fit's end then does not depend on where
// between pixels the samples fall), the coarser ones bilinearly: samples need `reach` more
// pixels inside the image on either side than bilinear ones.
template <class T>
void resampleAs(const Level& level, const AffineModel& model, TurnedResampled& out) {
    const int rows = level.templ.rows, cols = level.templ.cols;
    const int imageCols = level.image.cols, imageRows = level.image.rows;
    const bool fromSpline = !level.coefficients.empty();
    const int reach = fromSpline ? 1 : 0;
    const auto inside = [&](int x, double rowX, double rowY) {
        const double fx = std::floor(model.a00 * x + rowX), fy = std::floor(model.a10 * x + rowY);
        return fx - reach >= 0 && fx + 1 + reach < imageCols && fy - reach >= 0 && fy + 1 + reach < imageRows;
    };
    out.values.create(rows, cols, CV_32F);
    out.runs.assign(rows, cv::Range(0, 0));
    out.sums = PhotometricSums{level.mean};
    for (int y = kBorderMargin; y < rows - kBorderMargin; ++y) {
        const double rowX = model.a01 * y + model.tx, rowY = model.a11 * y + model.ty;
        double from = kBorderMargin, to = cols - kBorderMargin;
        narrowRun(model.a00, rowX - reach, imageCols - 2 * reach, from, to);
        narrowRun(model.a10, rowY - reach, imageRows - 2 * reach, from, to);
        if (!(from < to)) continue;
        // The bounds are exact but for rounding: the ends are checked as the samples are taken.
        int first = static_cast<int>(from), last = static_cast<int>(to);
        while (first < last && !inside(first, rowX, rowY)) ++first;
        while (last > first && !inside(last - 1, rowX, rowY)) --last;
        if (first >= last) continue;
        float* row = out.values.ptr<float>(y);
        if (fromSpline)
            resampleRowFromSpline(level.coefficients, model.a00, rowX, model.a10, rowY, cv::Range(first, last), row);
        else
            resampleRow<T>(level.image, model.a00, rowX, model.a10, rowY, cv::Range(first, last), row);
        out.runs[y] = cv::Range(first, last);
        out.sums.addRow(level.templ.ptr<T>(y), row, first, last);
    }
}

void resample(const Level& level, const AffineModel& model, TurnedResampled& out) {
    if (level.image.depth() == CV_16U)
        resampleAs<ushort>(level, model, out);
    else
        resampleAs<float>(level, model, out);
}

void resample(const Level& level, const TurnedModel& model, TurnedResampled& out) {
    resample(level, affineOf(model), out);
}

// The rows of a turned or affine resampling that hold a run: from the first to one past the last.
cv::Range usedLines(const TurnedResampled& resampled) {
    const auto used = [&](const cv::Range& run) { return !run.empty(); };
    const auto firstRow = std::find_if(resampled.runs.begin(), resampled.runs.end(), used);
    const auto lastRow = std::find_if(resampled.runs.rbegin(), resampled.runs.rend(), used);
    return {static_cast<int>(firstRow - resampled.runs.begin()), static_cast<int>(resampled.runs.rend() - lastRow)};
}

// The edge taper over the rows of a turned or affine resampling: down the rows that hold a run,
// times across each row's run. Neighbouring rows mostly share their run, and the taper across it
// is made again only where the run changes.
class RowTaper {
public:
    RowTaper(const Level& level, const TurnedResampled& resampled)
        : lines_(usedLines(resampled)), width_(edgeTaperWidth(level)), across_(level.templ.cols),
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
        return values_.data();
    }

private:
    cv::Range lines_;
    double width_;
    std::vector<float> across_, values_;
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

// After the model, the inverse of the step: with the linear parts as complex numbers
// (a + ib, and z = 1 + da + i db), A' = A / z and t' = t + A (c - (c + dt) / z).
TurnedModel composeInverseStep(const TurnedModel& model, const double step[4], double cx, double cy) {
    using Complex = std::complex<double>;
    const Complex linear(model.a, model.b), z(1.0 + step[0], step[1]), centre(cx, cy), shift(step[2], step[3]);
    const Complex next = linear / z;
    const Complex nextShift = Complex(model.tx, model.ty) + linear * (centre - (centre + shift) / z);
    return {next.real(), next.imag(), nextShift.real(), nextShift.imag()};
}

bool isFinite(const TurnedModel& m) {
    return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.tx) && std::isfinite(m.ty);
}

double stepLength(const cv::Vec4d& step, double reach) {
    return std::hypot(step[0], step[1]) * reach + std::hypot(step[2], step[3]);
}

TurnedModel onLevel(const TurnedModel& m, double factor) { return {m.a, m.b, m.tx * factor, m.ty * factor}; }
TurnedModel fromLevel(const TurnedModel& m, double factor) { return {m.a, m.b, m.tx / factor, m.ty / factor}; }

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

// After the model, the inverse of the step: A' = A (I + D)^-1, t' = t + A (c - (I + D)^-1 (c + d)).
AffineModel composeInverseStep(const AffineModel& m, const double step[6], double cx, double cy) {
    const cv::Matx22d linear(m.a00, m.a01, m.a10, m.a11);
    const cv::Matx22d inverse = cv::Matx22d(1.0 + step[0], step[1], step[2], 1.0 + step[3]).inv();
    const cv::Matx22d next = linear * inverse;
    const cv::Vec2d centre(cx, cy);
    const cv::Vec2d shift = cv::Vec2d(m.tx, m.ty) + linear * (centre - inverse * cv::Vec2d(cx + step[4], cy + step[5]));
    return {next(0, 0), next(0, 1), next(1, 0), next(1, 1), shift[0], shift[1]};
}

bool isFinite(const AffineModel& m) {
    return std::isfinite(m.a00) && std::isfinite(m.a01) && std::isfinite(m.a10) && std::isfinite(m.a11) &&
           std::isfinite(m.tx) && std::isfinite(m.ty);
}

double stepLength(const cv::Vec<double, 6>& step, double reach) {
    const double linear = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2] + step[3] * step[3]);
    return linear * reach + std::hypot(step[4], step[5]);
}

// The scale and shift, and the similarity, closest to an affine map over a frame of this size:
// least squares over the frame's area, about its centre c, where the map moves c exactly. Across
// the frame the axes weigh with the squares of its sides. Weighted by the image content instead,
// as a fit of the narrower model itself would be, the part of a photographed pair's motion that
// no scale and shift describes (parts of the scene at different depths stretch one axis more,
// or shear it) moves the scale by the content's layout: by up to a pixel per pair at the corners.
struct FrameWeights {
    double x, y, cx, cy;
};

FrameWeights frameWeights(cv::Size frame) {
    const double w = frame.width, h = frame.height;
    return {w * w / (w * w + h * h), h * h / (w * w + h * h), (w - 1) * 0.5, (h - 1) * 0.5};
}

Model closestModel(const AffineModel& m, cv::Size frame, const Model&) {
    const FrameWeights f = frameWeights(frame);
    const double s = f.x * m.a00 + f.y * m.a11;
    const double mx = m.a00 * f.cx + m.a01 * f.cy + m.tx, my = m.a10 * f.cx + m.a11 * f.cy + m.ty;
    return {s, mx - s * f.cx, my - s * f.cy};
}

TurnedModel closestModel(const AffineModel& m, cv::Size frame, const TurnedModel&) {
    const FrameWeights f = frameWeights(frame);
    const double a = f.x * m.a00 + f.y * m.a11, b = f.x * m.a10 - f.y * m.a01;
    const double mx = m.a00 * f.cx + m.a01 * f.cy + m.tx, my = m.a10 * f.cx + m.a11 * f.cy + m.ty;
    return {a, b, mx - (a * f.cx - b * f.cy), my - (b * f.cx + a * f.cy)};
}

// The resampling buffer and the step of each model.
template <class M>
struct Kind;
template <>
struct Kind<Model> {
    using Buffer = Resampled;
    using Step = cv::Vec3d;
};
template <>
struct Kind<TurnedModel> {
    using Buffer = TurnedResampled;
    using Step = cv::Vec4d;
};

template <>
struct Kind<AffineModel> {
    using Buffer = TurnedResampled;
    using Step = cv::Vec<double, 6>;
};

// The step of the template's normal equations, or, once that step is short enough for the
// resampled image's differences to describe the change (near the optimum), the Newton step
// that uses them, unless that one is too long to trust. Both lead to the same optimum.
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

// The deviation of the bulk of the residuals of an affine or turned resampling: the median
// magnitude of those of every few rows and columns, in deviations of normally distributed ones.
template <class T>
double bulkDeviationAs(const Level& level, const TurnedResampled& resampled, const Photometric& p) {
    std::vector<float> magnitudes;
    magnitudes.reserve(resampled.values.total() / (kBulkSampling * kBulkSampling) + resampled.values.cols);
    const float gain = static_cast<float>(p.gain), offset = static_cast<float>(p.offset);
    for (int y = 0; y < level.templ.rows; y += kBulkSampling) {
        const cv::Range run = resampled.runs[y];
        const float* r = resampled.values.ptr<float>(y);
        const T* t = level.templ.ptr<T>(y);
        for (int x = run.start; x < run.end; x += kBulkSampling)
            magnitudes.push_back(std::abs(r[x] - (gain * t[x] + offset)));
    }
    if (magnitudes.empty()) return 0.0;
    const auto middle = magnitudes.begin() + magnitudes.size() / 2;
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    return kDeviationPerMedianMagnitude * *middle;
}

double bulkDeviation(const Level& level, const TurnedResampled& resampled, const Photometric& p) {
    return level.templ.depth() == CV_16U ? bulkDeviationAs<ushort>(level, resampled, p)
                                         : bulkDeviationAs<float>(level, resampled, p);
}

// The robust limit of a level's iterations: the affine model is refined on the finest level.
template <class Buffer, class M>
double robustLimit(const Level&, const Buffer& resampled, const Photometric& p, const M&) {
    return kHuberFactor * residualRms(resampled.sums, p);
}

double robustLimit(const Level& level, const TurnedResampled& resampled, const Photometric& p, const AffineModel&) {
    return std::max(kFinestHuberDeviations * bulkDeviation(level, resampled, p),
                    kFinestHuberFloor * residualRms(resampled.sums, p));
}

// Gauss-Newton iterations on one level; false when the normal equations are degenerate or the
// overlap is too small.
// The robust threshold is set from the first iteration's residuals, before its step (a first
// step without it lands as far from the optimum as it started, and costs an iteration), and then
// kept, so that the weights stop changing and the iterations settle.
template <class M>
bool refineOnLevel(const Level& level, M& model, double convergedStep,
                   const std::function<bool(const M&)>& outOfReach = {}) {
    const double cx = (level.templ.cols - 1) * 0.5, cy = (level.templ.rows - 1) * 0.5;
    const double reach = std::hypot(cx, cy);
    double huber = 0.0;
    typename Kind<M>::Buffer resampled;
    StepEquations<Kind<M>::Step::channels> equations;
    Terms terms = Terms::All;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        resample(level, model, resampled);
        const Photometric photometric = fitPhotometric(resampled.sums);
        if (iteration == 0) huber = robustLimit(level, resampled, photometric, model);
        accumulate(level, resampled, photometric, huber, terms, equations);
        if (equations.normal.count < kMinValidFraction * level.templ.total()) return false;
        typename Kind<M>::Step step;
        if (!solveStep(equations, step, reach)) return false;
        model = composeInverseStep(model, step.val, cx, cy);
        if (!isFinite(model) || (outOfReach && outOfReach(model))) return false;
        const double length = stepLength(step, reach);
        if (length < convergedStep) break;
        terms = length < kMatricesKeptWithin ? Terms::RightHandSide : Terms::All;
    }
    return true;
}

// The finest level refines an affine model from the pair's, and the pair becomes the model
// closest to it over the frame; turn receives the angle of the similarity closest to it.
template <class M>
bool refineOnFinestLevel(const Level& level, M& model, double& turn, const std::function<bool(const M&)>& outOfReach) {
    AffineModel affine = affineOf(model);
    const M guide = model;
    std::function<bool(const AffineModel&)> affineOutOfReach;
    if (outOfReach)
        affineOutOfReach = [&](const AffineModel& a) { return outOfReach(closestModel(a, level.templ.size(), guide)); };
    if (!refineOnLevel(level, affine, kConvergedStep, affineOutOfReach)) return false;
    model = closestModel(affine, level.templ.size(), model);
    const TurnedModel turned = closestModel(affine, level.templ.size(), TurnedModel{});
    turn = std::atan2(turned.b, turned.a);
    return true;
}

// Largest distance at the template's corners between the maps of two models.
double cornerDistance(const Model& a, const Model& b, cv::Size size) {
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0})
            largest = std::max(largest, std::hypot((a.s - b.s) * x + a.tx - b.tx, (a.s - b.s) * y + a.ty - b.ty));
    return largest;
}


// Largest distance at the template's corners between the maps of two turned models.
double cornerDistance(const TurnedModel& m, const TurnedModel& n, cv::Size size) {
    const double da = m.a - n.a, db = m.b - n.b;
    double largest = 0.0;
    for (double x : {0.0, size.width - 1.0})
        for (double y : {0.0, size.height - 1.0})
            largest = std::max(largest, std::hypot(da * x - db * y + m.tx - n.tx, db * x + da * y + m.ty - n.ty));
    return largest;
}

// The image in grey, smoothed (in 1/256 grey levels). Frames focused at different depths differ
// in sharpness, and so does a frame moved by bilinear resampling (a half-pixel move averages
// neighbours); unsmoothed, the estimate follows the finest detail's blur as well as its
// position. The smoothed values keep their fractions: rounded to 8 bits they bias the scale (a
// generated 60-frame stack drifted 0.04 px instead of 0.01); 16 bits hold an 8-bit image's
// exactly, in half the memory of single precision.
cv::Mat smoothedGrey(const cv::Mat& image) {
    cv::Mat grey = image;
    if (image.channels() == 3) cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    return binomialSmoothed(grey);
}

// How many levels the reach climbs for a later image whose finest level is this size: levels
// are added while the coarser one would keep coarsestSide pixels on its short side.
int levelCount(cv::Size finest, const RefinementReach& reach) {
    int count = 1;
    for (int side = std::min(finest.width, finest.height); count < reach.maxLevels && side / 2 >= reach.coarsestSide;
         side = (side + 1) / 2)
        ++count;
    return count;
}

// The first count levels of a pyramid, made coarser by pyrDown where it has fewer.
std::vector<cv::Mat> levelsOf(const RefinementPyramid& pyramid, int count) {
    std::vector<cv::Mat> levels(pyramid.levels.begin(), pyramid.levels.begin() + std::min<std::size_t>(count, pyramid.levels.size()));
    while (static_cast<int>(levels.size()) < count) {
        cv::Mat coarser;
        cv::pyrDown(levels.back(), coarser);
        levels.push_back(coarser);
    }
    return levels;
}

// The pyramid of the pair, finest level first; both images in one depth, single precision when
// they come in two.
std::vector<Level> pyramidOf(const RefinementPyramid& earlier, const RefinementPyramid& later,
                             const RefinementReach& reach) {
    const int count = levelCount(later.size(), reach);
    std::vector<cv::Mat> images, templates;
    if (earlier.levels.front().depth() == later.levels.front().depth()) {
        images = levelsOf(earlier, count), templates = levelsOf(later, count);
    } else {
        RefinementPyramid image, templ;
        image.levels.resize(1), templ.levels.resize(1);
        earlier.levels.front().convertTo(image.levels.front(), CV_32F);
        later.levels.front().convertTo(templ.levels.front(), CV_32F);
        images = levelsOf(image, count), templates = levelsOf(templ, count);
    }
    std::vector<Level> levels;
    for (int l = 0; l < count; ++l) levels.push_back({images[l], templates[l], later.mean, {}, reach.matrixRows});
    levels.front().coefficients = earlier.coefficients;
    return levels;
}

// The optimum a refinement ended at, and whether it lies within the reach of its start.
template <class M>
struct Refined {
    M model;
    bool withinReach = false;
    double turn = 0.0;
};

// Coarse to fine from start; nothing when a level fails. A result that a coarser level already
// puts far beyond the reach is given up there: the finer levels move it by fractions of a pixel
// (on photographed stacks the coarsest level's distance from the start lies within a few tenths
// of a pixel of the final one), and the finest level is most of the work.
template <class M>
std::optional<Refined<M>> refineModelAnywhere(const RefinementPyramid& earlier, const RefinementPyramid& later,
                                              const M& start, const RefinementReach& reach) {
    const std::vector<Level> levels = pyramidOf(earlier, later, reach);
    M model = start;
    double turn = 0.0;
    for (int l = static_cast<int>(levels.size()) - 1; l >= 0; --l) {
        const double factor = std::ldexp(1.0, -l);  // pyrDown halves: q_l = q / 2^l
        M scaled = onLevel(model, factor);
        std::function<bool(const M&)> outOfReach;
        if (reach.leavesEarly)
            outOfReach = [&](const M& m) { return cornerDistance(m, start, later.size()) > reach.maxCorrection; };
        const bool refined = l == 0 ? refineOnFinestLevel(levels[0], scaled, turn, outOfReach)
                                    : refineOnLevel(levels[l], scaled, kCoarseConvergedStep);
        if (!refined) return std::nullopt;
        model = fromLevel(scaled, factor);
        if (l > 0 && cornerDistance(model, start, later.size()) > kFarBeyondReach * reach.maxCorrection)
            return std::nullopt;
    }
    return Refined<M>{model, cornerDistance(model, start, later.size()) <= reach.maxCorrection, turn};
}

template <class M>
std::optional<M> refineModel(const RefinementPyramid& earlier, const RefinementPyramid& later, const M& start,
                             const RefinementReach& reach) {
    const std::optional<Refined<M>> refined = refineModelAnywhere(earlier, later, start, reach);
    if (!refined || !refined->withinReach) return std::nullopt;
    return refined->model;
}

Model modelOf(const cv::Mat& pair) { return {pair.at<float>(0, 0), pair.at<float>(0, 2), pair.at<float>(1, 2)}; }

TurnedModel turnedModelOf(const cv::Mat& pair) {
    return {pair.at<float>(0, 0), pair.at<float>(1, 0), pair.at<float>(0, 2), pair.at<float>(1, 2)};
}

cv::Mat transformOf(const Model& model) {
    cv::Mat pair = cv::Mat::zeros(2, 3, CV_32F);
    pair.at<float>(0, 0) = pair.at<float>(1, 1) = static_cast<float>(model.s);
    pair.at<float>(0, 2) = static_cast<float>(model.tx);
    pair.at<float>(1, 2) = static_cast<float>(model.ty);
    return pair;
}

cv::Mat transformOf(const TurnedModel& model) { return similarityTransform(model.a, model.b, model.tx, model.ty); }

template <class M>
ReachedRefinement reachedRefinement(const std::optional<Refined<M>>& refined) {
    ReachedRefinement out;
    if (refined) (refined->withinReach ? out.pair : out.beyondReach) = transformOf(refined->model);
    if (refined) out.turn = refined->turn;
    return out;
}
}  // namespace

cv::Mat refinementImage(const cv::Mat& workingImage) {
    cv::Mat grey;
    if (workingImage.channels() == 3)
        cv::cvtColor(workingImage, grey, cv::COLOR_BGR2GRAY);
    else
        grey = workingImage;
    cv::Mat out;
    grey.convertTo(out, CV_32F);
    return out;
}

RefinementPyramid refinementPyramid(const cv::Mat& image) {
    RefinementPyramid pyramid;
    pyramid.levels.push_back(smoothedGrey(image));
    pyramid.mean = static_cast<float>(cv::mean(pyramid.levels.front())[0]);
    pyramid.coefficients = splineCoefficients(pyramid.levels.front());
    const int count = std::max(levelCount(image.size(), kNearReach), levelCount(image.size(), kWideReach));
    pyramid.levels = levelsOf(pyramid, count);
    return pyramid;
}

cv::Mat refineScaleShift(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& pair,
                         const RefinementReach& reach) {
    return refineScaleShift(refinementPyramid(earlier), refinementPyramid(later), pair, reach);
}

cv::Mat refineSimilarity(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& start,
                         const RefinementReach& reach) {
    return refineSimilarity(refinementPyramid(earlier), refinementPyramid(later), start, reach);
}

cv::Mat refinePair(MotionModel motion, const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& start,
                   const RefinementReach& reach) {
    return refinePair(motion, refinementPyramid(earlier), refinementPyramid(later), start, reach);
}

cv::Mat refineScaleShift(const RefinementPyramid& earlier, const RefinementPyramid& later, const cv::Mat& pair,
                         const RefinementReach& reach) {
    const std::optional<Model> model = refineModel(earlier, later, modelOf(pair), reach);
    return model ? transformOf(*model) : cv::Mat();
}

cv::Mat refineSimilarity(const RefinementPyramid& earlier, const RefinementPyramid& later, const cv::Mat& start,
                         const RefinementReach& reach) {
    const std::optional<TurnedModel> model = refineModel(earlier, later, turnedModelOf(start), reach);
    return model ? transformOf(*model) : cv::Mat();
}

ReachedRefinement refinePairAnywhere(MotionModel motion, const RefinementPyramid& earlier,
                                     const RefinementPyramid& later, const cv::Mat& start,
                                     const RefinementReach& reach) {
    if (motion == MotionModel::Similarity)
        return reachedRefinement(refineModelAnywhere(earlier, later, turnedModelOf(start), reach));
    return reachedRefinement(refineModelAnywhere(earlier, later, modelOf(start), reach));
}

cv::Mat refinePair(MotionModel motion, const RefinementPyramid& earlier, const RefinementPyramid& later,
                   const cv::Mat& start, const RefinementReach& reach) {
    return refinePairAnywhere(motion, earlier, later, start, reach).pair;
}

}  // namespace stackalign
