// SPDX-License-Identifier: Apache-2.0
#include "mask_reading.h"

#include "image_reading.h"

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stackalign {

namespace {

// Half way between black and white, of 8-bit grey levels: from here on a pixel is white.
constexpr double kHalfWay = 127.5;

}  // namespace

MaskImage readMaskImage(const std::string& path) {
    MaskImage read;
    // The image reader says only that a file is unreadable; a file that does not open, or a
    // directory, says why.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    const int error = fd < 0 ? errno : ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (fd >= 0) ::close(fd);
    if (error != 0) {
        read.problem = MaskImage::Problem::NotOpened;
        read.reason = std::strerror(error);
        return read;
    }
    const InputImage input = readInputImage(path);
    if (input.image.empty()) {
        read.problem = MaskImage::Problem::NotAnImage;
        return read;
    }
    if (input.truncated || !input.messages.empty()) {
        read.problem = input.truncated ? MaskImage::Problem::Truncated : MaskImage::Problem::Damaged;
        if (!input.messages.empty()) read.reason = input.messages.front();
        return read;
    }
    cv::Mat grey;
    cv::cvtColor(input.image, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, read.mask, kHalfWay, 255, cv::THRESH_BINARY);
    return read;
}

}  // namespace stackalign
