// SPDX-License-Identifier: Apache-2.0
// 256-bit BRIEF descriptors for the key points of a working image.
#pragma once

#include "types.h"

namespace stackalign {

// Key points closer than this to the border have no full sampling patch and are dropped.
constexpr int kBriefBorder = 28;
constexpr int kBriefBytes = 32;

// Describes keyPoints (dropping those within kBriefBorder of the border, keeping the order of
// the others) and returns one 32-byte row per remaining key point. keyPoints is updated.
cv::Mat computeBriefDescriptors(const cv::Mat& image, KeyPointList& keyPoints);

// Works on its own copies: one row per key point of the list it is given, when none lies
// within kBriefBorder of the border (always so for the detector's key points).
DescriptorMatrix computeDescriptors(cv::Mat workingImage, KeyPointList keyPoints);

// The part of a working image's mask (CV_8U, 0 outside) where a key point's descriptor reads
// pixels inside the mask alone: the mask less a band of kBriefBorder pixels around each part
// outside it.
cv::Mat describedWithin(const cv::Mat& mask);

}  // namespace stackalign
