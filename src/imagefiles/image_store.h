// SPDX-License-Identifier: Apache-2.0
// Keeps images (8-bit ones, or of any other type) by index, either in memory or, for images
// that are not to take memory, in an anonymous temporary file that disappears with the process.
#pragma once

#include <opencv2/core.hpp>

#include <mutex>
#include <vector>

namespace stackalign {

class ImageStore {
public:
    ImageStore() = default;
    ~ImageStore();
    ImageStore(const ImageStore&) = delete;
    ImageStore& operator=(const ImageStore&) = delete;
    ImageStore(ImageStore&& other) noexcept;
    ImageStore& operator=(ImageStore&& other) noexcept;

    void resize(int count);
    int size() const { return static_cast<int>(images_.size()); }

    // Safe from several threads for different indexes. Throws when the file cannot be written.
    void keep(int index, const cv::Mat& image);
    void spill(int index, const cv::Mat& image);

    // The image of the index (read back from the file when spilled); safe from several threads.
    cv::Mat get(int index) const;

    // Lets go of the image of the index, which is empty from then on (a spilled one's bytes stay
    // in the file); safe from several threads for different indexes.
    void release(int index);

private:
    struct Entry {
        cv::Mat image;       // when kept in memory
        cv::Size size;       // when spilled
        int type = 0;
        long offset = -1;
    };
    std::vector<Entry> images_;
    std::mutex fileMutex_;
    int fd_ = -1;
    long end_ = 0;
};

}  // namespace stackalign
