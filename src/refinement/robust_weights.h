// SPDX-License-Identifier: Apache-2.0
// How the refinement weighs each pixel's residual: against a gain and an offset fitted for changes
// of brightness, less beyond a robust (Huber) limit set from the residuals themselves, and less
// towards the edges of the pixels both images share.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>

namespace stackalign::refinement {

struct Level;
struct TurnedResampled;
struct AffineModel;

// Gain and offset that bring the template's brightness to the resampled image's.
struct Photometric {
    double gain = 1.0, offset = 0.0;
};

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

Photometric fitPhotometric(const PhotometricSums& r);

// The root mean square of the residuals r - (gain t + offset) over the resampled pixels.
double residualRms(const PhotometricSums& r, const Photometric& p);

// The robust limit of a level's iterations, from the residuals of its first resampling (Buffer):
// a multiple of their RMS on the coarser levels, where the pair's model is refined; from the
// deviation of their bulk on the finest level, where the affine model is.
template <class Buffer, class M>
double robustLimit(const Level&, const Buffer& resampled, const Photometric& p, const M&);
double robustLimit(const Level& level, const TurnedResampled& resampled, const Photometric& p, const AffineModel&);

// The weight of index i of run: rising linearly from the run's ends, 1 from `width` inwards.
// Content near the edges of the shared pixels comes and goes as the frames move against each
// other (and a frame moved by resampling may hold reflected content there); weighted fully, a
// strip of it moves a photographed pair's optimum by up to a pixel.
inline float edgeTaper(int i, cv::Range run, double width) {
    const double inwards = std::min(i - run.start, run.end - 1 - i) + 0.5;
    return static_cast<float>(std::min(1.0, inwards / width));
}

// The width of that rise on a level.
double edgeTaperWidth(const Level& level);

}  // namespace stackalign::refinement
