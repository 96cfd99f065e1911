#include "saving.h"

#include "colour_profile.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace stackalign {

namespace {

// Same directory (so the rename stays on one file system), hidden, and ending in ".tif" so
// that the writer still chooses TIFF.
std::string temporaryNameFor(const std::string& name) {
    const auto slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    return directory + ".stackalign-" + std::to_string(::getpid()) + "-" + file;
}

// The writer only says whether it succeeded; the system's reason (a read-only directory, a
// full disk) is left in errno by the call that failed.
std::string writeFile(const std::string& path, const cv::Mat& image) {
    try {
        errno = 0;
        if (cv::imwrite(path, image)) return {};
        return errno != 0 ? std::strerror(errno) : "the image writer failed";
    } catch (const cv::Exception& e) {
        return e.err;
    }
}

}  // namespace

std::string saveImage(const std::string& name, const cv::Mat& image, const std::string& colourProfile) {
    const std::string temporary = temporaryNameFor(name);
    std::string error = writeFile(temporary, image);
    if (error.empty() && !colourProfile.empty()) error = attachColourProfile(temporary, colourProfile);
    if (error.empty() && std::rename(temporary.c_str(), name.c_str()) != 0) error = std::strerror(errno);
    if (!error.empty()) std::remove(temporary.c_str());
    return error;
}

}  // namespace stackalign
