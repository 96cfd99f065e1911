// SPDX-License-Identifier: Apache-2.0
// A brightness correction that varies smoothly across a frame: per channel a gain that is a
// quadratic polynomial of the position, enough for a flicker, a colour cast, a tilt, an uneven
// flash and vignetting; and the correction applied to an image at 8 or 16 bits.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace stackalign {

// The terms of a channel's gain, in this order: 1, X, Y, X^2, X*Y, Y^2.
constexpr int kGainTerms = 6;
using GainCoefficients = cv::Vec<double, kGainTerms>;

// Channel c of the pixel (x, y) of a frame of size `frame` is multiplied by
// channels[c] . (1, X, Y, X^2, X*Y, Y^2), where X = (x - (w - 1) / 2) / h and
// Y = (y - (h' - 1) / 2) / h, h being half the distance between the centres of opposite corner
// pixels: X and Y are 0 at the centre, and X^2 + Y^2 is 1 at the corners.
struct GainField {
    cv::Size frame;
    std::vector<GainCoefficients> channels;  // in the image's channel order
};

// The field that changes nothing.
GainField identityGainField(cv::Size frame, int channels);

// The normalised position (X, Y) of the pixel (x, y) of a frame of that size.
cv::Point2d gainFieldPosition(cv::Size frame, cv::Point2d pixel);

// The terms (1, X, Y, X^2, X*Y, Y^2) at a normalised position.
GainCoefficients gainTerms(cv::Point2d position);

// The gain of channel c at the pixel (x, y) of the field's frame.
double gainAt(const GainField& field, int channel, cv::Point2d pixel);

// Multiplies every sample of image (8- or 16-bit, as many channels as the field) by its gain,
// rounded to the nearest level and saturated. image shows the part of the field's frame whose
// top left pixel is origin (a crop of it, or the whole frame at (0, 0)).
void applyGainField(cv::Mat& image, const GainField& field, cv::Point origin = {0, 0});

}  // namespace stackalign
