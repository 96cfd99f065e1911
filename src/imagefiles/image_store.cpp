// SPDX-License-Identifier: Apache-2.0
#include "image_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace stackalign {

namespace {

// Holds images by index, some in memory and some as raw pixels in one temporary file that the
// store's spilled images share. spill() creates that file on first use and appends to it, and
// get() tells the two kinds apart by the entry's offset. File access goes through writeAt() and
// readAt(), which take explicit positions, so threads never compete for a shared file position.
// resize() has to come first, because the other calls check the index against the current size.
void writeAt(int fd, const unsigned char* data, std::size_t bytes, long offset) {
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, data, bytes, offset);
        if (n <= 0) throw std::runtime_error(std::string("cannot write a temporary file: ") + std::strerror(errno));
        data += n;
        bytes -= static_cast<std::size_t>(n);
        offset += n;
    }
}

void readAt(int fd, unsigned char* data, std::size_t bytes, long offset) {
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, data, bytes, offset);
        // An early end of file fails here too, so a short image is never returned.
        if (n <= 0) throw std::runtime_error(std::string("cannot read a temporary file: ") + std::strerror(errno));
        data += n;
        bytes -= static_cast<std::size_t>(n);
        offset += n;
    }
}

std::runtime_error creationFailure() {
    return std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
}

// $TMPDIR when set, as the convention goes; /tmp otherwise.
std::string temporaryDirectory() {
    const char* chosen = std::getenv("TMPDIR");
    return chosen && *chosen ? chosen : "/tmp";
}

// An unlinked file in the temporary directory: nothing is left behind, whatever happens. A file
// system without nameless files gets a file of an unpredictable name, made exclusively and
// unlinked at once.
int anonymousFile() {
    const std::string directory = temporaryDirectory();
    // O_EXCL combined with O_TMPFILE prevents the file from being given a name later.
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) return fd;
    // These two errors suggest that nameless files are unsupported; any other, such as a missing
    // directory, would defeat the fallback as well.
    if (errno != EOPNOTSUPP && errno != EISDIR) throw creationFailure();
    std::string pattern = directory + "/stackalign-XXXXXX";
    // Writes the chosen name into pattern, which the unlink below then uses.
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named < 0) throw creationFailure();
    ::unlink(pattern.c_str());
    return named;
}

}  // namespace

ImageStore::~ImageStore() {
    if (fd_ >= 0) ::close(fd_);
}

// The mutex cannot be moved, so each store keeps its own. Taking the descriptor leaves -1 behind,
// so only one destructor closes the file.
ImageStore::ImageStore(ImageStore&& other) noexcept
    : images_(std::move(other.images_)), fd_(std::exchange(other.fd_, -1)), end_(other.end_) {}

ImageStore& ImageStore::operator=(ImageStore&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        images_ = std::move(other.images_);
        fd_ = std::exchange(other.fd_, -1);
        end_ = other.end_;
    }
    return *this;
}

void ImageStore::resize(int count) { images_.resize(count); }

// Shares the pixels rather than copying them, so later writes through the caller's Mat show up
// here.
void ImageStore::keep(int index, const cv::Mat& image) { images_.at(index).image = image; }

void ImageStore::spill(int index, const cv::Mat& image) {
    if (image.empty()) return keep(index, image);  // nothing to write
    // The pixels are written as one run, so a view with gaps between its rows is packed first.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    const std::size_t bytes = packed.total() * packed.elemSize();
    long offset = 0;
    {
        // The lock covers only creating the file and reserving a range. Two 36,000,000-byte images
        // get offsets 0 and 36,000,000 and can then be written at the same time.
        std::lock_guard lock(fileMutex_);
        if (fd_ < 0) fd_ = anonymousFile();
        offset = end_;
        end_ += static_cast<long>(bytes);
    }
    writeAt(fd_, packed.data, bytes, offset);
    // Filled in only after the write succeeded, so an exception leaves the entry as it was.
    Entry& entry = images_.at(index);
    entry.size = packed.size();
    entry.type = packed.type();
    entry.offset = offset;
}

void ImageStore::release(int index) { images_.at(index) = Entry{}; }

cv::Mat ImageStore::get(int index) const {
    const Entry& entry = images_.at(index);
    if (entry.offset < 0) return entry.image;
    // A newly allocated Mat has no gaps between rows, matching the packed layout in the file.
    cv::Mat image(entry.size, entry.type);
    readAt(fd_, image.data, image.total() * image.elemSize(), entry.offset);
    return image;
}

}  // namespace stackalign
