#include "direct_refinement.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace stackalign {

namespace {

constexpr int kMaxIterations = 12;
constexpr double kConvergedStep = 1e-3;     // pixels moved at the image border by one step
constexpr double kCoarseConvergedStep = 1e-2;  // on the coarser levels, which only bring it close
constexpr double kHuberFactor = 1.5;        // residuals beyond this many RMS count less
constexpr int kBorderMargin = 2;            // template pixels left out at the border
constexpr double kMinValidFraction = 0.3;   // of the template that must overlap the image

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

// One level of the pyramid: the template (later image), its gradients, and the image.
struct Level {
    cv::Mat image, templ, gradX, gradY;
};

Level makeLevel(const cv::Mat& image, const cv::Mat& templ) {
    Level level{image, templ, {}, {}};
    cv::Sobel(templ, level.gradX, CV_32F, 1, 0, 1, 0.5);
    cv::Sobel(templ, level.gradY, CV_32F, 0, 1, 1, 0.5);
    return level;
}

struct Normal {
    double h[3][3] = {};
    double b[3] = {};
    double squares = 0.0;
    long count = 0;
};

// Gain and offset that bring the template's brightness to the resampled image's.
struct Photometric {
    double gain = 1.0, offset = 0.0;
};

// Resamples the image at the model's positions for every template pixel (bilinear, exact
// positions) into out, which keeps its buffer between iterations; NaN where the model reads
// outside the image.
void resample(const Level& level, const Model& model, cv::Mat& out) {
    const int rows = level.templ.rows, cols = level.templ.cols;
    const AxisSamples xs = axisSamples(cols, model.s, model.tx, level.image.cols);
    const AxisSamples ys = axisSamples(rows, model.s, model.ty, level.image.rows);
    out.create(rows, cols, CV_32F);
    out.setTo(std::numeric_limits<float>::quiet_NaN());
    for (int y = kBorderMargin; y < rows - kBorderMargin; ++y) {
        if (!ys.valid[y]) continue;
        const float* top = level.image.ptr<float>(ys.index[y]);
        const float* bottom = level.image.ptr<float>(ys.index[y] + 1);
        const float fy = ys.weight[y];
        float* row = out.ptr<float>(y);
        for (int x = kBorderMargin; x < cols - kBorderMargin; ++x) {
            if (!xs.valid[x]) continue;
            const int i = xs.index[x];
            const float fx = xs.weight[x];
            const float upper = top[i] + fx * (top[i + 1] - top[i]);
            const float lower = bottom[i] + fx * (bottom[i + 1] - bottom[i]);
            row[x] = upper + fy * (lower - upper);
        }
    }
}

Photometric fitPhotometric(const cv::Mat& resampled, const Level& level) {
    const cv::Mat& templ = level.templ;
    double n = 0, st = 0, sr = 0, stt = 0, str = 0;
    for (int y = 0; y < templ.rows; ++y) {
        const float* r = resampled.ptr<float>(y);
        const float* t = templ.ptr<float>(y);
        for (int x = 0; x < templ.cols; ++x) {
            if (std::isnan(r[x])) continue;
            n += 1;
            st += t[x];
            sr += r[x];
            stt += double(t[x]) * t[x];
            str += double(t[x]) * r[x];
        }
    }
    Photometric p;
    const double variance = stt - st * st / std::max(n, 1.0);
    if (n < 2 || variance <= 0) return p;
    p.gain = (str - st * sr / n) / variance;
    p.offset = (sr - p.gain * st) / n;
    return p;
}

// Accumulates the weighted normal equations of the step (ds, dtx, dty) about the centre.
Normal accumulate(const Level& level, const cv::Mat& resampled, const Photometric& photometric, double huber) {
    Normal normal;
    const double cx = (level.templ.cols - 1) * 0.5, cy = (level.templ.rows - 1) * 0.5;
    for (int y = 0; y < level.templ.rows; ++y) {
        const float* r = resampled.ptr<float>(y);
        const float* t = level.templ.ptr<float>(y);
        const float* gx = level.gradX.ptr<float>(y);
        const float* gy = level.gradY.ptr<float>(y);
        const double dy = y - cy;
        for (int x = 0; x < level.templ.cols; ++x) {
            if (std::isnan(r[x])) continue;
            const double e = r[x] - (photometric.gain * t[x] + photometric.offset);
            const double w = std::abs(e) <= huber ? 1.0 : huber / std::abs(e);
            const double jx = photometric.gain * gx[x], jy = photometric.gain * gy[x];
            const double j[3] = {jx * (x - cx) + jy * dy, jx, jy};
            for (int a = 0; a < 3; ++a) {
                normal.b[a] += w * j[a] * e;
                for (int b = a; b < 3; ++b) normal.h[a][b] += w * j[a] * j[b];
            }
            normal.squares += e * e;
            ++normal.count;
        }
    }
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < a; ++b) normal.h[a][b] = normal.h[b][a];
    return normal;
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

// Gauss-Newton iterations on one level; false when the normal equations are degenerate or the
// overlap is too small.
// The robust threshold is set from the first iteration's residuals and then kept, so that the
// weights stop changing and the iterations settle.
bool refineOnLevel(const Level& level, Model& model, double convergedStep) {
    const double cx = (level.templ.cols - 1) * 0.5, cy = (level.templ.rows - 1) * 0.5;
    const double reach = std::hypot(cx, cy);
    double huber = std::numeric_limits<double>::infinity();
    cv::Mat resampled;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        resample(level, model, resampled);
        const Photometric photometric = fitPhotometric(resampled, level);
        const Normal normal = accumulate(level, resampled, photometric, huber);
        if (normal.count < kMinValidFraction * level.templ.total()) return false;
        if (iteration == 0) huber = kHuberFactor * std::sqrt(normal.squares / normal.count);
        const cv::Matx33d h(normal.h[0][0], normal.h[0][1], normal.h[0][2], normal.h[1][0], normal.h[1][1],
                            normal.h[1][2], normal.h[2][0], normal.h[2][1], normal.h[2][2]);
        cv::Vec3d step;
        if (!cv::solve(h, cv::Vec3d(normal.b[0], normal.b[1], normal.b[2]), step, cv::DECOMP_CHOLESKY))
            return false;
        const double values[3] = {step[0], step[1], step[2]};
        model = composeInverseStep(model, values, cx, cy);
        if (!std::isfinite(model.s) || !std::isfinite(model.tx) || !std::isfinite(model.ty)) return false;
        if (std::abs(step[0]) * reach + std::hypot(step[1], step[2]) < convergedStep) break;
    }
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

cv::Mat refineScaleShift(const cv::Mat& earlier, const cv::Mat& later, const cv::Mat& pair,
                         const RefinementReach& reach) {
    std::vector<Level> levels{makeLevel(earlier, later)};
    while (static_cast<int>(levels.size()) < reach.maxLevels &&
           std::min(levels.back().templ.cols, levels.back().templ.rows) / 2 >= reach.coarsestSide) {
        cv::Mat image, templ;
        cv::pyrDown(levels.back().image, image);
        cv::pyrDown(levels.back().templ, templ);
        levels.push_back(makeLevel(image, templ));
    }
    const Model start{pair.at<float>(0, 0), pair.at<float>(0, 2), pair.at<float>(1, 2)};
    Model model = start;
    for (int l = static_cast<int>(levels.size()) - 1; l >= 0; --l) {
        const double factor = std::ldexp(1.0, -l);  // pyrDown halves: q_l = q / 2^l
        Model scaled{model.s, model.tx * factor, model.ty * factor};
        if (!refineOnLevel(levels[l], scaled, l == 0 ? kConvergedStep : kCoarseConvergedStep)) return {};
        model = {scaled.s, scaled.tx / factor, scaled.ty / factor};
    }
    if (cornerDistance(model, start, later.size()) > reach.maxCorrection) return {};
    cv::Mat refined = cv::Mat::zeros(2, 3, CV_32F);
    refined.at<float>(0, 0) = refined.at<float>(1, 1) = static_cast<float>(model.s);
    refined.at<float>(0, 2) = static_cast<float>(model.tx);
    refined.at<float>(1, 2) = static_cast<float>(model.ty);
    return refined;
}

}  // namespace stackalign
