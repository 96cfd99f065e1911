// SPDX-License-Identifier: Apache-2.0
// The mask that the user names (STACKALIGN_MASK) read as an image: decoded as the inputs are, with
// their checks, and brought to grey, each pixel white where it is at least half way to white.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace stackalign {

struct MaskImage {
    cv::Mat mask;  // CV_8U: 255 where the estimation may look, 0 where it must not; empty when unread
    // Why it could not be read, when it could not: the system's reason for a file that does not
    // open, or what the image reader found.
    enum class Problem { None, NotOpened, NotAnImage, Truncated, Damaged } problem = Problem::None;
    std::string reason;  // the system's reason (NotOpened) or the decoder's first message (Damaged)
};

// Reads path (relative to the current directory, or absolute).
MaskImage readMaskImage(const std::string& path);

}  // namespace stackalign
