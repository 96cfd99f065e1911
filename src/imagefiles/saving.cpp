// SPDX-License-Identifier: Apache-2.0
#include "saving.h"

#include "camera_metadata.h"
#include "colour_profile.h"
#include "scratch_directory.h"
#include "tiff_writing.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace stackalign {

namespace {

constexpr const char* kEncoding = ".tif";
constexpr mode_t kOutputMode = 0666;  // less the umask, as any new file

// The encoder writes to a path. /proc/self/fd/N names the directory held open itself, not its
// name in the image directory: whatever was renamed there since, the file is the one made in
// the run's private directory. Empty when /proc is missing or leads elsewhere.
std::string pathThroughDescriptor(int directory, const std::string& name) {
    const std::string held = "/proc/self/fd/" + std::to_string(directory);
    struct stat viaProc {}, direct {};
    if (::stat(held.c_str(), &viaProc) != 0 || ::fstat(directory, &direct) != 0 || viaProc.st_dev != direct.st_dev ||
        viaProc.st_ino != direct.st_ino)
        return {};
    return held + "/" + name;
}

std::string writeAll(int fd, const std::vector<uchar>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::strerror(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// 8- and 16-bit images, which are all the run makes, are written by our own writer, which makes
// the library's file in less time. For others the library's writer only says whether it succeeded;
// the system's reason (a read-only directory, a full disk) is left in errno by the call that
// failed. Without /proc the image is encoded in memory and its bytes written to the file made
// for it.
std::string writeFile(int directory, int fd, const std::string& name, const cv::Mat& image,
                      const OpaqueColumns* opaque) {
    if (opaque) return writeTiffWithAlpha(fd, name, image, *opaque);
    if (writesAsTiff(image)) return writeTiff(fd, name, image);
    try {
        errno = 0;
        const std::string path = pathThroughDescriptor(directory, name);
        if (!path.empty()) {
            if (cv::imwrite(path, image)) return {};
            return errno != 0 ? std::strerror(errno) : "the image writer failed";
        }
        std::vector<uchar> bytes;
        if (!cv::imencode(kEncoding, image, bytes)) return "the image writer failed";
        return writeAll(fd, bytes);
    } catch (const cv::Exception& e) {
        return e.err;
    }
}

}  // namespace

std::string saveImage(const std::string& name, const cv::Mat& image, const std::string& colourProfile,
                      const std::string& cameraMetadata, const OpaqueColumns* opaque) {
    std::string error;
    const int directory = scratchDirectory(error);
    if (directory < 0) return error;
    const int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOutputMode);
    if (fd < 0) return std::strerror(errno);
    error = writeFile(directory, fd, name, image, opaque);
    if (error.empty() && !colourProfile.empty()) error = attachColourProfile(fd, name, colourProfile);
    if (error.empty() && !cameraMetadata.empty()) error = attachCameraMetadata(fd, name, cameraMetadata, image.size());
    if (error.empty() && ::renameat(directory, name.c_str(), outputDirectory(), name.c_str()) != 0)
        error = std::strerror(errno);
    if (!error.empty()) ::unlinkat(directory, name.c_str(), 0);
    ::close(fd);
    return error;
}

}  // namespace stackalign
