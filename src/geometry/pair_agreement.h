// SPDX-License-Identifier: Apache-2.0
// How well two neighbouring images agree under a pair transform: the normalised correlation of
// band-passed, reduced copies over the part of the earlier image that the later one covers.
// Insensitive to brightness and contrast changes and to moderate changes of defocus; a model
// that is right stands out as a clear peak of agreement against slightly displaced ones.
#pragma once

#include <opencv2/core.hpp>

#include <optional>

namespace stackalign {

// An image prepared for agreement measurements: band-passed, reduced by factor.
struct AgreementImage {
    cv::Mat bands;        // CV_32F
    double factor = 1.0;  // reduced pixels per working pixel
    // Where the bands may be looked at (CV_8U of their size, 0 where they must not: what the
    // working image's mask leaves of them, less the band-pass's reach); empty: everywhere.
    cv::Mat mask;
};

// The reduction used for working images of this size: the longest side to at most 800 pixels,
// but the shortest side not below 100 pixels (nor reduced at all when it is already smaller).
double agreementFactorFor(cv::Size workingSize);

// greyWorking: a working image in grey (8-bit, which is quickest to reduce, or float); mask, of
// its size (CV_8U, 0 outside), where the agreement may look, empty for everywhere.
AgreementImage agreementImage(const cv::Mat& greyWorking, double factor, const cv::Mat& mask = cv::Mat());

// Correlation in [-1, 1] of the earlier image with the later one resampled by pair (a pair
// transform in working pixels); 0 when the overlap is too small or either side has no contrast
// there. With masks, over the pixels inside both images' masks alone.
double agreement(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair);

// True when pair makes the images agree clearly, and clearly better than the same model
// displaced by several reduced pixels in any direction.
bool isConvincing(const AgreementImage& earlier, const AgreementImage& later, const cv::Mat& pair);

// Both from one resampling of the later image: agreement when pair is convincing, nothing when
// it is not.
std::optional<double> convincingAgreement(const AgreementImage& earlier, const AgreementImage& later,
                                          const cv::Mat& pair);

}  // namespace stackalign
