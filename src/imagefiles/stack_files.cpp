// SPDX-License-Identifier: Apache-2.0
#include "stack_files.h"

#include "camera_metadata.h"
#include "colour_profile.h"

#include <utility>

namespace stackalign {

namespace {

// Takes bytes out of the budget when they fit.
bool reserve(MemoryBudget& budget, std::size_t bytes) {
    std::size_t current = budget.used.load();
    do {
        if (current + bytes > budget.limit) return false;
    } while (!budget.used.compare_exchange_weak(current, current + bytes));
    return true;
}

// A profile as one row of bytes, to be kept or spilled like an image.
cv::Mat asBytes(const std::string& profile) {
    if (profile.empty()) return {};
    return cv::Mat(1, static_cast<int>(profile.size()), CV_8U, const_cast<char*>(profile.data())).clone();
}

}  // namespace

void resizeStackFiles(StackFiles& files, int count) {
    files.fullImages.resize(count);
    files.sources.resize(count);
    files.colourProfiles.resize(count);
    files.fullSizes.resize(count);
    files.cameraMetadata.resize(count);
}

bool keepStackImage(StackFiles& files, int index, const std::string& name, InputImage input, bool mustKeep,
                    MemoryBudget& budget) {
    const cv::Mat full = input.image;
    input.image.release();
    const cv::Mat profile = input.unsoundProfileBytes ? cv::Mat() : asBytes(readColourProfile(name));
    cv::Mat metadata;
    if (files.carriesCameraMetadata) {
        const CameraMetadata read = readCameraMetadata(name);
        metadata = asBytes(read.block);
        input.cameraMetadataLeftOut = read.leftOut;
        input.allCameraMetadataLeftOut = read.allLeftOut;
    }
    const bool keep =
        mustKeep || reserve(budget, full.total() * full.elemSize() + profile.total() + metadata.total());
    if (keep) {
        files.fullImages[index] = full;
        files.colourProfiles.keep(index, profile);
        files.cameraMetadata.keep(index, metadata);
    } else {
        files.colourProfiles.spill(index, profile);
        files.cameraMetadata.spill(index, metadata);
    }
    files.fullSizes[index] = full.size();
    files.sources[index] = std::move(input);
    return keep;
}

cv::Mat takeFullImage(StackFiles& files, const std::string& name, int k) {
    cv::Mat full;
    std::swap(full, files.fullImages.at(k));
    return full.empty() ? readInputImageAgain(name, files.sources.at(k)) : full;
}

std::string colourProfileOf(const StackFiles& files, int k) {
    const cv::Mat bytes = files.colourProfiles.get(k);
    return bytes.empty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.data), bytes.total());
}

std::string cameraMetadataOf(const StackFiles& files, int k) {
    const cv::Mat bytes = files.cameraMetadata.get(k);
    return bytes.empty() ? std::string() : std::string(reinterpret_cast<const char*>(bytes.data), bytes.total());
}

}  // namespace stackalign
