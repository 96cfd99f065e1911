// SPDX-License-Identifier: Apache-2.0
#include "file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stackalign {

namespace {

// Opens the file, checks its kind and size on the open descriptor, then reads in chunks until the
// data ends or exceeds the limit. The loop applies the limit again because a stream has no size
// beforehand and a regular file can grow meanwhile.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Closes the descriptor whichever way reading ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes the error by value, so errno is read before the descriptor's closing can change it.
FileText failure(int error) {
    FileText file;
    file.reason = std::strerror(error);
    return file;
}

}  // namespace

FileText readWholeFile(const std::string& path, std::size_t limit) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return failure(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(errno);
    if (S_ISDIR(info.st_mode)) return failure(EISDIR);
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) {
        FileText file;
        file.reason = "not a regular file, a FIFO or a character device";
        return file;
    }
    FileText file;
    if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) > limit) {
        file.tooLarge = true;
        return file;
    }
    // One byte beyond the limit tells a stream that holds more from one that ends there.
    std::string text;
    while (text.size() <= limit) {
        const std::size_t before = text.size();
        // With a limit of 100000 the buffer grows to 65536 and then to 100001 bytes, never
        // further.
        text.resize(before + std::min(kReadChunk, limit + 1 - before));
        const ssize_t n = ::read(fd.get(), text.data() + before, text.size() - before);
        if (n < 0 && errno == EINTR) {
            text.resize(before);
            continue;
        }
        if (n < 0) return failure(errno);
        // A read may return less than asked; trimming removes the unfilled zeros before the next
        // round appends.
        text.resize(before + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    if (text.size() > limit) {
        file.tooLarge = true;
        return file;
    }
    file.text = std::move(text);
    return file;
}

}  // namespace stackalign
