// SPDX-License-Identifier: Apache-2.0
#include "synth_overlay.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace synth {
namespace {

// The boxes' sides as fractions of the frame's, and their distance from its edges.
constexpr double kDateWidth = 0.25, kDateHeight = 0.125;
constexpr double kBarWidth = 0.22, kBarHeight = 0.13;
constexpr double kEdgeMargin = 0.015;
// 8-bit levels: the dark boxes and what is drawn on them.
constexpr double kBoxLevel = 16.0;
constexpr double kInkLevel = 240.0;
constexpr const char* kDateStamp = "2024-03-14 10:27:53";
constexpr const char* kScaleLabel = "100 um";
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// At least one pixel, so that boxes and margins don't vanish in tiny frames; 0.015 of 640 gives
// 10.
int scaled(double fraction, int side) { return std::max(1, static_cast<int>(std::lround(fraction * side))); }

// The level of an 8-bit grey value in the frame's depth and channels.
cv::Scalar levelOf(const cv::Mat& frame, double level) {
    // The factor 257 takes 255 to 65535, so the box level 16 becomes 4112 in a 16-bit frame.
    return cv::Scalar::all(frame.depth() == CV_16U ? level * 257.0 : level);
}

// Text that fills `width` of a box, left-aligned at `origin` (its baseline); its height returned.
int putFitted(cv::Mat& frame, const std::string& text, cv::Point origin, int width, int thickness) {
    int baseline = 0;
    const cv::Size unit = cv::getTextSize(text, kFont, 1.0, thickness, &baseline);
    // Measures the text at scale 1 and scales by the ratio of widths, so the height follows from
    // the width asked for and isn't checked against the box.
    const double fontScale = static_cast<double>(width) / std::max(unit.width, 1);
    cv::putText(frame, text, origin, kFont, fontScale, levelOf(frame, kInkLevel), thickness, cv::LINE_AA);
    return static_cast<int>(std::lround(unit.height * fontScale));
}

void drawDateStamp(cv::Mat& frame, const cv::Rect& box) {
    // The filled box goes first, since the text is drawn over it.
    cv::rectangle(frame, box, levelOf(frame, kBoxLevel), cv::FILLED);
    const int inset = box.width / 12;
    const int thickness = std::max(1, box.height / 30);
    putFitted(frame, kDateStamp, {box.x + inset, box.y + box.height * 5 / 8}, box.width - 2 * inset, thickness);
}

void drawScaleBar(cv::Mat& frame, const cv::Rect& box) {
    cv::rectangle(frame, box, levelOf(frame, kBoxLevel), cv::FILLED);
    const int inset = box.width / 8;
    // For a box 141 by 62, the bar starts 38 rows down and is 6 thick; the minimum of 2 keeps the
    // end ticks, half as wide, at least a pixel wide.
    const int barTop = box.y + box.height * 5 / 8, barHeight = std::max(2, box.height / 10);
    const cv::Rect bar(box.x + inset, barTop, box.width - 2 * inset, barHeight);
    cv::rectangle(frame, bar, levelOf(frame, kInkLevel), cv::FILLED);
    const int tick = barHeight * 2;
    // Both ticks lie within the bar's length, the right one flush with its end, and reach half a
    // tick above and below it: 6 rows for a bar 6 thick.
    for (const int x : {bar.x, bar.x + bar.width - barHeight / 2})
        cv::rectangle(frame, cv::Rect(x, barTop - tick / 2, barHeight / 2, barHeight + tick), levelOf(frame, kInkLevel),
                      cv::FILLED);
    const int labelWidth = bar.width / 2;
    // Centres the label over the bar, with its baseline half a tick above the tops of the end
    // ticks.
    putFitted(frame, kScaleLabel, {bar.x + (bar.width - labelWidth) / 2, barTop - tick}, labelWidth,
              std::max(1, box.height / 30));
}

}  // namespace

// Boxes are placed up from the bottom edge: at 640 by 480 the date box is 160 by 60 at (10, 413)
// and the bar's 141 by 62 at (489, 411). drawOverlay relies on this order.
std::vector<cv::Rect> overlayBoxes(cv::Size size) {
    const int marginX = scaled(kEdgeMargin, size.width), marginY = scaled(kEdgeMargin, size.height);
    const cv::Size date(scaled(kDateWidth, size.width), scaled(kDateHeight, size.height));
    const cv::Size bar(scaled(kBarWidth, size.width), scaled(kBarHeight, size.height));
    return {cv::Rect(cv::Point(marginX, size.height - marginY - date.height), date),
            cv::Rect(cv::Point(size.width - marginX - bar.width, size.height - marginY - bar.height), bar)};
}

// Positions depend on the frame's size alone, and the opaque boxes hide the scene beneath them.
void drawOverlay(cv::Mat& frame) {
    const std::vector<cv::Rect> boxes = overlayBoxes(frame.size());
    drawDateStamp(frame, boxes[0]);
    drawScaleBar(frame, boxes[1]);
}

}  // namespace synth
