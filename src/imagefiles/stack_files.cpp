// SPDX-License-Identifier: Apache-2.0
#include "stack_files.h"

#include "camera_metadata.h"
#include "colour_profile.h"

#include <opencv2/imgproc.hpp>

#include <utility>

namespace stackalign {

namespace {

// A profile as one row of bytes, to be kept or spilled like an image.
cv::Mat asBytes(const std::string& profile) {
    if (profile.empty()) return {};
    // The Mat constructor only wraps the string's memory, so the clone is what lets the row
    // outlive the temporary string it came from.
    return cv::Mat(1, static_cast<int>(profile.size()), CV_8U, const_cast<char*>(profile.data())).clone();
}

}  // namespace

// Run before keepStackImage, which assigns by index and never grows a list.
void resizeStackFiles(StackFiles& files, int count) {
    files.fullImages.resize(count);
    files.sources.resize(count);
    files.colourProfiles.resize(count);
    files.fullSizes.resize(count);
    files.keptBytes.resize(count);
    files.cameraMetadata.resize(count);
}

bool keepStackImage(StackFiles& files, int index, const std::string& name, InputImage input, bool mustKeep,
                    MemoryBudget& budget, std::size_t room, std::size_t alsoKept) {
    const cv::Mat full = input.image;
    // Drops the second reference to the pixels; otherwise the entry in sources would hold them in
    // memory even for an image that is not kept.
    input.image.release();
    const cv::Mat profile = input.unsoundProfileBytes ? cv::Mat() : asBytes(readColourProfile(name));
    cv::Mat metadata;
    if (files.carriesCameraMetadata) {
        const CameraMetadata read = readCameraMetadata(name);
        metadata = asBytes(read.block);
        input.cameraMetadataLeftOut = read.leftOut;
        input.allCameraMetadataLeftOut = read.allLeftOut;
    }
    // Elements times element size: a 6000 x 4000 image of 8-bit BGR counts 24,000,000 x 3 =
    // 72,000,000 bytes. The other two are rows of single bytes, so total() is already their size.
    const std::size_t bytes = full.total() * full.elemSize() + profile.total() + metadata.total() + alsoKept;
    bool keep = budget.keep(bytes, room);
    if (!keep && mustKeep) {
        // The refusal is overridden, but the bytes are still reported to the budget.
        budget.hold(bytes);
        keep = true;
    }
    if (keep) {
        files.keptBytes[index] = bytes;
        files.fullImages[index] = full;
        files.colourProfiles.keep(index, profile);
        files.cameraMetadata.keep(index, metadata);
    } else {
        // The entry in fullImages is left empty, which is what makes takeFullImage read the file
        // again.
        files.colourProfiles.spill(index, profile);
        files.cameraMetadata.spill(index, metadata);
    }
    files.fullSizes[index] = full.size();
    files.sources[index] = std::move(input);
    return keep;
}

cv::Mat takeFullImage(StackFiles& files, const std::string& name, int k, const BeforeDecoding& beforeDecoding) {
    cv::Mat full;
    // The swap leaves an empty image behind, so a second call for the same k goes to the file.
    std::swap(full, files.fullImages.at(k));
    if (!full.empty()) return full;
    full = readInputImageAgain(name, files.sources.at(k), beforeDecoding);
    // An empty result skips the reduction, as cv::resize throws on an empty source.
    return full.empty() ? full : reducedTo(full, files.fullSizes.at(k));
}

cv::Mat reducedTo(const cv::Mat& frame, cv::Size size) {
    // The result shares its pixels with frame here.
    if (frame.size() == size) return frame;
    cv::Mat reduced;
    cv::resize(frame, reduced, size, 0, 0, cv::INTER_AREA);
    return reduced;
}

std::string colourProfileOf(const StackFiles& files, int k) {
    const cv::Mat bytes = files.colourProfiles.get(k);
    // The explicit length keeps zero bytes inside the profile.
    return bytes.empty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.data), bytes.total());
}

std::string cameraMetadataOf(const StackFiles& files, int k) {
    const cv::Mat bytes = files.cameraMetadata.get(k);
    return bytes.empty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.data), bytes.total());
}

}  // namespace stackalign
