#include "saving.h"

#include "colour_profile.h"
#include "scratch_directory.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stackalign {

namespace {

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
    std::string error;
    const std::string temporary = scratchPathFor(name, error);
    if (temporary.empty()) return error;
    error = writeFile(temporary, image);
    if (error.empty() && !colourProfile.empty()) error = attachColourProfile(temporary, colourProfile);
    if (error.empty() && std::rename(temporary.c_str(), name.c_str()) != 0) error = std::strerror(errno);
    if (!error.empty()) std::remove(temporary.c_str());
    return error;
}

}  // namespace stackalign
