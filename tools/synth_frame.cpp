// SPDX-License-Identifier: Apache-2.0
// Rendering one frame of a synthetic focus stack: frames that do not turn are resampled by a
// separable cubic at exact positions, frames that turn by the library's cubic warp, a near layer
// likewise and blended over; the optics then blur, brighten and add noise to each band.
#include "synth_frame.h"

#include "synth_motion.h"
#include "synth_optics.h"
#include "synth_overlay.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace synth {
namespace {

constexpr int kBandRows = 256;  // frame rows rendered at a time

// Separable Catmull-Rom resampling at exact positions (warpAffine rounds positions to 1/32
// pixel, which would shift a whole frame by up to 1/64 pixel when its scale is 1).
struct CubicTaps {
    std::vector<int> first;  // index of the first of four source samples
    std::vector<cv::Vec4f> weights;
};

CubicTaps cubicTaps(int count, double scale, double offset) {
    CubicTaps taps;
    for (int i = 0; i < count; ++i) {
        const double x = scale * i + offset;
        const double base = std::floor(x);
        const double t = x - base;
        taps.first.push_back(static_cast<int>(base) - 1);
        taps.weights.emplace_back(static_cast<float>(0.5 * t * ((2.0 - t) * t - 1.0)),
                                  static_cast<float>(0.5 * (t * t * (3.0 * t - 5.0) + 2.0)),
                                  static_cast<float>(0.5 * t * ((4.0 - 3.0 * t) * t + 1.0)),
                                  static_cast<float>(0.5 * t * t * (t - 1.0)));
    }
    return taps;
}

template <typename Sample>
void resampleRow(const Sample* source, const CubicTaps& columns, int channels, float* out) {
    for (std::size_t u = 0; u < columns.first.size(); ++u) {
        const Sample* p = source + columns.first[u] * channels;
        const cv::Vec4f& w = columns.weights[u];
        for (int c = 0; c < channels; ++c, ++p, ++out)
            *out = w[0] * p[0] + w[1] * p[channels] + w[2] * p[2 * channels] + w[3] * p[3 * channels];
    }
}

template <typename Sample>
void combineRows(const float* const rows[4], const cv::Vec4f& w, int count, Sample* out) {
    for (int i = 0; i < count; ++i)
        out[i] = cv::saturate_cast<Sample>(w[0] * rows[0][i] + w[1] * rows[1][i] + w[2] * rows[2][i] +
                                          w[3] * rows[3][i]);
}

// out(u, v) = source(scale * u + offset.x, scale * v + offset.y), both of one type, of 8- or
// 16-bit samples.
template <typename Sample>
void resampleCubic(const cv::Mat& source, double scale, cv::Point2d offset, cv::Mat& out,
                   cv::Mat& rowsBuffer) {
    const CubicTaps columns = cubicTaps(out.cols, scale, offset.x);
    const CubicTaps rows = cubicTaps(out.rows, scale, offset.y);
    const int top = rows.first.front();
    const int bottom = rows.first.back() + 3;
    CV_Assert(top >= 0 && bottom < source.rows && columns.first.front() >= 0 &&
              columns.first.back() + 3 < source.cols);
    const int channels = source.channels();
    cv::Mat horizontal = bufferView(rowsBuffer, {out.cols * channels, bottom - top + 1}, CV_32F);
    cv::parallel_for_(cv::Range(0, horizontal.rows), [&](const cv::Range& range) {
        for (int j = range.start; j < range.end; ++j)
            resampleRow(source.ptr<Sample>(top + j), columns, channels, horizontal.ptr<float>(j));
    });
    cv::parallel_for_(cv::Range(0, out.rows), [&](const cv::Range& range) {
        for (int v = range.start; v < range.end; ++v) {
            const int first = rows.first[v] - top;
            const float* const taps[4] = {horizontal.ptr<float>(first), horizontal.ptr<float>(first + 1),
                                          horizontal.ptr<float>(first + 2), horizontal.ptr<float>(first + 3)};
            combineRows(taps, rows.weights[v], out.cols * channels, out.ptr<Sample>(v));
        }
    });
}

// The block of out's size whose top left is frame pixel origin, resampled from the scene as t
// places it.
void resampleScene(const Scene& scene, const FrameTruth& t, cv::Point origin, cv::Mat& out, cv::Mat& rowsBuffer) {
    if (t.rotation == 0.0 && scene.image.depth() == CV_16U)
        resampleCubic<ushort>(scene.image, t.scale, sceneOffset(t, origin, scene.margin), out, rowsBuffer);
    else if (t.rotation == 0.0)
        resampleCubic<uchar>(scene.image, t.scale, sceneOffset(t, origin, scene.margin), out, rowsBuffer);
    else  // not separable: the library's cubic warp, whose positions are exact to 1/32 pixel
        cv::warpAffine(scene.image, out, blockToScene(t, origin, scene.margin, 1.0), out.size(),
                       cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
}

// Blends layer over padded by cover.
template <typename Sample>
void blendOver(const cv::Mat& layer, const cv::Mat& cover, cv::Mat& padded) {
    const int channels = padded.channels();
    cv::parallel_for_(cv::Range(0, padded.rows), [&](const cv::Range& rows) {
        for (int row = rows.start; row < rows.end; ++row) {
            const float* weight = cover.ptr<float>(row);
            const Sample* over = layer.ptr<Sample>(row);
            Sample* under = padded.ptr<Sample>(row);
            for (int col = 0; col < padded.cols; ++col)
                for (int c = 0; c < channels; ++c, ++over, ++under)
                    *under = cv::saturate_cast<Sample>(*under + weight[col] * (*over - *under));
        }
    });
}

// Lays the frame's near layer over padded, the block at frame pixel origin, where it covers
// it; keeps the layer's depth and cover in work for the defocus.
void overlayNearLayer(const FrameJob& job, Workspace& work, cv::Point origin, cv::Mat& padded) {
    const FrameTruth near = nearLayerTruth(job.settings, job.truth, job.index);
    cv::Mat layer = bufferView(work.nearLayer, padded.size(), padded.type());
    resampleScene(job.scene, near, origin, layer, work.resampledRows);
    cv::Mat depth = bufferView(work.nearDepth, padded.size(), CV_32F);
    sampleDepth(job.scene, near, origin, depth);
    cv::Mat cover = bufferView(work.nearCover, padded.size(), CV_32F);
    nearLayerCover(job.settings, depth, cover);
    if (padded.depth() == CV_16U) blendOver<ushort>(layer, cover, padded);
    else blendOver<uchar>(layer, cover, padded);
}

void renderBand(const FrameJob& job, Workspace& work, int firstRow, cv::Mat out) {
    const int pad = defocusPadding(job.settings);
    const cv::Point origin(0, firstRow);
    const cv::Size border(2 * pad, 2 * pad);
    cv::Mat padded = bufferView(work.padded, out.size() + border, job.scene.image.type());
    resampleScene(job.scene, job.truth, origin - cv::Point(pad, pad), padded, work.resampledRows);
    if (hasNearLayer(job.settings)) overlayNearLayer(job, work, origin - cv::Point(pad, pad), padded);
    // A slipped frame's blur before its defocus: the band's outer slipPadding rows and columns,
    // which that blur reads past the edge, are what the defocus no longer reads.
    if (slipped(job.settings, job.index) && job.settings.slipBlur > 0.0)
        cv::GaussianBlur(padded, padded, cv::Size(), job.settings.slipBlur, 0.0,
                         cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
    const BlurredBand band = blurBand(job, work, padded, origin, out.size());
    cv::parallel_for_(cv::Range(0, out.rows), [&](const cv::Range& rows) {
        for (int row = rows.start; row < rows.end; ++row)
            composeRow(job, band, row, firstRow + row, out.ptr(row));
    });
}

}  // namespace

cv::Mat bufferView(cv::Mat& buffer, cv::Size size, int type) {
    if (buffer.type() != type || buffer.cols < size.width || buffer.rows < size.height)
        buffer.create(std::max(buffer.rows, size.height), std::max(buffer.cols, size.width), type);
    return buffer(cv::Rect(cv::Point(), size));
}

void renderFrame(const FrameJob& job, Workspace& work, cv::Mat& frame) {
    const FocusStackSettings& s = job.settings;
    frame.create(s.height, s.width, job.scene.image.type());
    for (int first = 0; first < s.height; first += kBandRows)
        renderBand(job, work, first, frame.rowRange(first, std::min(first + kBandRows, s.height)));
    if (s.overlay) drawOverlay(frame);
}

void checkFrameIndex(const FocusStackSettings& s, int k) {
    if (k < 0 || k >= s.frames) throw std::out_of_range("frame index outside the focus stack");
}

}  // namespace synth
