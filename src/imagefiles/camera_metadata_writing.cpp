// SPDX-License-Identifier: Apache-2.0
// Writing the camera metadata into an output (attachCameraMetadata of camera_metadata.h): the
// block's EXIF and GPS directories appended to the TIFF file, its camera tags, the orientation
// and the pointers to those directories set in the file's first directory.
#include "camera_metadata.h"
#include "camera_metadata_reading.h"
#include "exif_directory.h"
#include "tiff_opening.h"

#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace stackalign {

using namespace exif;

namespace {

constexpr std::uint16_t kNormalOrientation = 1;

Directory* childOf(Directory& directory, std::uint16_t tag) {
    for (auto& [pointer, child] : directory.children)
        if (pointer == tag) return &child;
    return nullptr;
}

void setDimensions(Directory& exif, cv::Size size) {
    for (const auto& [tag, value] :
         {std::pair{kPixelXDimension, size.width}, std::pair{kPixelYDimension, size.height}}) {
        Entry entry{tag, kLongType, 1, {}};
        appendLittle(entry.value, static_cast<std::uint32_t>(value), 4);
        exif.entries.push_back(entry);
    }
    std::stable_sort(exif.entries.begin(), exif.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
}

std::string writeAt(int fd, const std::string& bytes, std::uint64_t offset) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::strerror(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// The camera's text up to its first terminating zero, as the TIFF library takes text.
std::string text(const Entry& entry) {
    return std::string(entry.value.c_str());
}

}  // namespace

std::string attachCameraMetadata(int fd, const std::string& name, const std::string& block, cv::Size size) {
    Directory primary;
    if (!parseOwnBlock(block, primary)) return {};
    if (Directory* exif = childOf(primary, kExifPointer)) setDimensions(*exif, size);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::strerror(errno);
    // The directories go after everything else, at an even offset as TIFF wants.
    std::uint64_t at = static_cast<std::uint64_t>(info.st_size);
    std::string bytes(at & 1, '\0');
    at += at & 1;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> pointers;
    for (const auto& [tag, child] : primary.children) {
        pointers.emplace_back(tag, at + bytes.size());
        bytes += serialise(child, at + bytes.size());
    }
    std::string error = writeAt(fd, bytes, static_cast<std::uint64_t>(info.st_size));
    if (!error.empty()) return error;
    std::string lastError;
    errno = 0;
    TIFF* tiff = openTiffOnCopy(fd, name, "r+", lastError);
    bool written = tiff != nullptr;
    if (written) {
        for (const Entry& entry : primary.entries)
            if (!text(entry).empty()) written = written && TIFFSetField(tiff, entry.tag, text(entry).c_str()) == 1;
        written = written && TIFFSetField(tiff, TIFFTAG_ORIENTATION, kNormalOrientation) == 1;
        for (const auto& [tag, offset] : pointers) written = written && TIFFSetField(tiff, tag, offset) == 1;
        written = written && TIFFRewriteDirectory(tiff) == 1;
        TIFFClose(tiff);
    }
    if (written) return {};
    return tiffFailureReason(errno, lastError, "cannot add the camera metadata");
}

}  // namespace stackalign
